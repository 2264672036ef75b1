#include "imaging/metafile/PassedOver.h"

#include <uemf.h>
#include <upmf.h>
#include <uwmf.h>

#include <algorithm>
#include <new>
#include <string>

namespace imaging::metafile {

namespace {

// The comments of each format: what they hold is no drawing, or is played
// on a path of its own (EMF+ records, an EMF carried in WMF escapes).
bool isComment(RecordFormat format, std::uint32_t type)
{
    switch (format) {
    case RecordFormat::Emf: return type == U_EMR_COMMENT;
    case RecordFormat::Wmf: return type == U_WMR_ESCAPE;
    case RecordFormat::EmfPlus: return type == U_PMR_COMMENT;
    }
    return false;
}

const char* prefixOf(RecordFormat format)
{
    switch (format) {
    case RecordFormat::Emf: return "EMR";
    case RecordFormat::Wmf: return "WMR";
    case RecordFormat::EmfPlus: return "PMR";
    }
    return "";
}

// The table's name without libuemf's prefix (EMR_EXTFLOODFILL), or, for a
// type the table has no kind for, the format and the number.
std::string nameOf(RecordFormat format, std::uint32_t type, const RecordKind* kind)
{
    constexpr std::string_view kLibraryPrefix = "U_";
    if (kind) {
        const std::string_view name = kind->name;
        return std::string(name.starts_with(kLibraryPrefix) ? name.substr(kLibraryPrefix.size()) : name);
    }
    return std::string(prefixOf(format)) + " #" + std::to_string(type);
}

}  // namespace

void PassedOver::played(RecordFormat format, std::uint32_t type, const RecordKind* kind) noexcept
{
    if (!kind || (kind->charge == Charge::Skipped && !isComment(format, type)))
        notPlayed(format, type, kind);
}

void PassedOver::notPlayed(RecordFormat format, std::uint32_t type, const RecordKind* kind) noexcept
{
    for (Counted& c : counted_)
        if (c.format == format && c.type == type) {
            ++c.count;
            return;
        }
    if (counted_.size() >= kMaxKinds) {
        ++others_;
        return;
    }
    try {
        counted_.push_back({format, type, kind, 1});
    } catch (const std::bad_alloc&) {
        ++others_;
    }
}

std::vector<RecordsLeftOut> PassedOver::kinds() const
{
    std::vector<RecordsLeftOut> kinds;
    kinds.reserve(counted_.size() + 1);
    for (const Counted& c : counted_)
        kinds.push_back({nameOf(c.format, c.type, c.kind), c.count});
    std::stable_sort(kinds.begin(), kinds.end(), [](const RecordsLeftOut& a, const RecordsLeftOut& b) {
        return a.count != b.count ? a.count > b.count : a.kind < b.kind;
    });
    if (others_ > 0)
        kinds.push_back({"", others_});
    return kinds;
}

}  // namespace imaging::metafile
