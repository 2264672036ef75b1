// What a metafile's picture says its drawing leaves out: every record the
// player reaches and does not draw, by kind. Every kind of each format's
// table that draws nothing, every type the table has no kind for and a
// record too damaged to read are told, with how many of each; comments,
// the records that are drawn and the GDI records an EMF+ file draws in
// their place are not.

#include "imaging/CodecTable.h"
#include "imaging/Flat.h"
#include "imaging/metafile/PassedOver.h"
#include "imaging/metafile/RecordKinds.h"
#include "tests/support/Fixtures.h"
#include "tests/support/MetafileFixtures.h"

#include <upmf.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using imaging::RecordsLeftOut;
using imaging::Status;
using namespace imaging::metafile;
using Bytes = std::vector<std::uint8_t>;
using LeftOut = std::vector<RecordsLeftOut>;

LeftOut leftOutOf(const Bytes& file)
{
    imaging::Picture picture;
    EXPECT_EQ(imaging::decodeBytes(file, {}, picture), Status::Ok);
    return picture.leftOut;
}

std::string named(const RecordKind& kind) { return std::string(kind.name).substr(2); }

// A picture drawn by records that leave nothing out, with `records` after.
Bytes emfWith(const std::vector<char*>& records)
{
    testing_support::EmfBuilder b(40, 30);
    b.fillRect(0, 0, 40, 30, colorref3_set(10, 200, 30));
    for (char* r : records)
        b.add(r);
    return b.finish();
}

Bytes wmfWith(const std::vector<char*>& records)
{
    testing_support::WmfBuilder b(0, 0, 40, 30, 96);
    b.select(b.solidBrush(colorref3_set(10, 200, 30)));
    b.add(U_WMRRECTANGLE_set(U_RECT16{0, 0, 40, 30}));
    for (char* r : records)
        b.add(r);
    return b.finish();
}

Bytes emfPlusWith(const std::vector<Bytes>& records)
{
    std::vector<Bytes> all = {testing_support::emfPlusRecord(
        std::uint16_t(U_PMR_FILLRECTS | U_PMR_RECFLAG), U_PPF_B, testing_support::RecordData().u32(0xFF20C040).u32(1).rect(0, 0, 20, 20).bytes())};
    all.insert(all.end(), records.begin(), records.end());
    return testing_support::emfPlusFile(40, all);
}

bool isComment(std::uint32_t type, bool wmf, bool plus)
{
    return plus ? type == U_PMR_COMMENT : wmf ? type == U_WMR_ESCAPE : type == U_EMR_COMMENT;
}

// Every kind of each table that draws nothing, twice in a file otherwise
// drawn whole: a kind added to a table charged Skipped is told without a
// word more.
TEST(LeftOut, TellsEveryKindThatDrawsNothingWithHowMany)
{
    for (const RecordKind& kind : emfRecordKinds()) {
        if (kind.charge != Charge::Skipped || isComment(kind.type, false, false))
            continue;
        EXPECT_EQ(leftOutOf(emfWith({testing_support::emfRecord(kind.type, {}), testing_support::emfRecord(kind.type, {})})),
                  (LeftOut{{named(kind), 2}}))
            << kind.name;
    }
    for (const RecordKind& kind : wmfRecordKinds()) {
        if (kind.charge != Charge::Skipped || isComment(kind.type, true, false))
            continue;
        EXPECT_EQ(leftOutOf(wmfWith({testing_support::wmfRecord(std::uint16_t(kind.type), {}),
                                     testing_support::wmfRecord(std::uint16_t(kind.type), {})})),
                  (LeftOut{{named(kind), 2}}))
            << kind.name;
    }
    for (const RecordKind& kind : emfPlusRecordKinds()) {
        if (kind.charge != Charge::Skipped || isComment(kind.type, false, true))
            continue;
        const Bytes record = testing_support::emfPlusRecord(std::uint16_t(kind.type | U_PMR_RECFLAG), 0, {});
        EXPECT_EQ(leftOutOf(emfPlusWith({record, record})), (LeftOut{{named(kind), 2}})) << kind.name;
    }
}

// Types the player knows no kind for are told by their format and number;
// a known record too short to read is told as its kind.
TEST(LeftOut, TellsTypesWithoutAKindAndRecordsTooDamagedToRead)
{
    // The first types from the top of each format's range without a kind.
    const auto withoutKind = [](std::uint32_t from, const RecordKind* (*kindOf)(std::uint32_t)) {
        while (kindOf(from))
            --from;
        return from;
    };
    const std::uint32_t emf = withoutKind(0xFF, emfRecordKind);
    const std::uint32_t wmf = withoutKind(0xFF, wmfRecordKind);
    const std::uint32_t plus = withoutKind(0x7F, emfPlusRecordKind);
    EXPECT_EQ(leftOutOf(emfWith({testing_support::emfRecord(emf, {1, 2}),
                                 testing_support::emfRecord(U_EMR_POLYLINE16, {0, 0, 10, 10, 5000})})),
              (LeftOut{{"EMR #" + std::to_string(emf), 1}, {"EMR_POLYLINE16", 1}}));
    EXPECT_EQ(leftOutOf(wmfWith({testing_support::wmfRecord(std::uint16_t(wmf), {7})})),
              (LeftOut{{"WMR #" + std::to_string(wmf), 1}}));
    EXPECT_EQ(leftOutOf(emfPlusWith({testing_support::emfPlusRecord(std::uint16_t(U_PMR_RECFLAG | plus), 0, {})})),
              (LeftOut{{"PMR #" + std::to_string(plus), 1}}));
}

// What is drawn, what only comments and what an EMF+ file draws in place
// of its GDI records is not left out.
TEST(LeftOut, TellsNothingOfRecordsDrawnCommentsOrWhatEmfPlusDrawsInstead)
{
    char note[] = "a note";
    EXPECT_EQ(leftOutOf(emfWith({U_EMRCOMMENT_set(sizeof note, note)})), LeftOut{});
    EXPECT_EQ(leftOutOf(wmfWith({})), LeftOut{});
    EXPECT_EQ(leftOutOf(emfPlusWith({})), LeftOut{});

    // A dual file: its GDI records, EXTFLOODFILL among them, are what a
    // reader without EMF+ draws; this player draws the EMF+ records.
    testing_support::EmfBuilder dual(40, 30);
    dual.add(testing_support::emfPlusComment(testing_support::emfPlusHeader(true)));
    dual.add(testing_support::emfPlusComment(testing_support::emfPlusRecord(
        std::uint16_t(U_PMR_FILLRECTS | U_PMR_RECFLAG), U_PPF_B, testing_support::RecordData().u32(0xFF20C040).u32(1).rect(0, 0, 20, 20).bytes())));
    dual.add(testing_support::emfRecord(U_EMR_EXTFLOODFILL, {0, 0, 0, 0}));
    dual.fillRect(0, 0, 40, 30, colorref3_set(10, 200, 30));
    dual.add(testing_support::emfPlusComment(testing_support::emfPlusRecord(std::uint16_t(U_PMR_ENDOFFILE | U_PMR_RECFLAG), 0, {})));
    EXPECT_EQ(leftOutOf(dual.finish()), LeftOut{});
}

// However many kinds a file holds, the first ones are told apart and the
// rest counted together.
TEST(LeftOut, TellsAtMostSoManyKindsApart)
{
    std::vector<char*> records;
    std::uint32_t distinct = 0;
    for (std::uint32_t type = 123; distinct < PassedOver::kMaxKinds + 5; ++type)
        if (!emfRecordKind(type)) {
            records.push_back(testing_support::emfRecord(type, {}));
            ++distinct;
        }
    const LeftOut leftOut = leftOutOf(emfWith(records));
    ASSERT_EQ(leftOut.size(), PassedOver::kMaxKinds + 1);
    EXPECT_EQ(leftOut.back(), (RecordsLeftOut{"", 5}));
}

}  // namespace
