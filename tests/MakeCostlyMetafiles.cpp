// Writes the costly metafiles the tests make in code into OUTDIR, for the
// bench to time against other builds: the shapes that once cost seconds or
// gigabytes (OUTDIR/<name>.emf or .wmf) and, for every record kind of the
// players' tables, its file at its costliest (OUTDIR/kinds/<format>-<kind>).

#include "imaging/metafile/RecordKinds.h"
#include "tests/support/CostlyMetafiles.h"
#include "tests/support/CostlyRecords.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

bool write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        std::fprintf(stderr, "make-costly-metafiles: cannot write %s\n", file.c_str());
    return bool(out);
}

std::string extension(const std::string& name) { return name.rfind("wmf", 0) == 0 ? ".wmf" : ".emf"; }

using Maker = std::optional<std::vector<std::uint8_t>> (*)(std::uint32_t);

bool writeKinds(const std::filesystem::path& folder, const char* format, const char* ext,
                std::span<const imaging::metafile::RecordKind> kinds, Maker make)
{
    bool ok = true;
    for (const imaging::metafile::RecordKind& kind : kinds)
        if (const auto bytes = make(kind.type))
            ok = write(folder / (std::string(format) + "-" + (kind.name + 6) + ext), *bytes) && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-costly-metafiles OUTDIR\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(out / "kinds", ec);
    bool ok = true;
    for (const testing_support::CostlyMetafile& file : testing_support::costlyMetafiles())
        ok = write(out / (file.name + extension(file.name)), file.bytes) && ok;
    using namespace imaging::metafile;
    ok = writeKinds(out / "kinds", "emf", ".emf", emfRecordKinds(), testing_support::costlyEmfRecords) && ok;
    ok = writeKinds(out / "kinds", "wmf", ".wmf", wmfRecordKinds(), testing_support::costlyWmfRecords) && ok;
    ok =
        writeKinds(out / "kinds", "emfplus", ".emf", emfPlusRecordKinds(), testing_support::costlyEmfPlusRecords) && ok;
    return ok ? 0 : 1;
}
