#include "tools/MetafileSamples.h"

#include "imaging/core/Files.h"

#include <uemf.h>
#include <uwmf.h>

#include <cstdlib>
#include <vector>

namespace samples {

namespace {

using imaging::Status;

// libuemf's writers always open a file; the bytes are taken from their
// buffer and saved atomically like every other sample.
constexpr const char* kNowhere = "/dev/null";
constexpr int kWidth = 320;
constexpr int kHeight = 240;

Status save(const std::filesystem::path& file, const char* data, std::size_t size)
{
    return imaging::saveAtomically(file, [&](imaging::ByteSink& sink) {
        return sink.write(data, size) ? Status::Ok : sink.status();
    });
}

// Appends, and remembers the first failure (a record libuemf could not
// make, or append).
class EmfWriter {
public:
    EmfWriter() : ok_(emf_start(kNowhere, 1 << 16, 1 << 16, &track_) == 0 && emf_htable_create(32, 32, &handles_) == 0) {}
    ~EmfWriter()
    {
        if (track_)
            emf_free(&track_);
        if (handles_)
            emf_htable_free(&handles_);
    }
    EmfWriter(const EmfWriter&) = delete;
    EmfWriter& operator=(const EmfWriter&) = delete;

    void add(char* record)
    {
        if (!record || !ok_ || emf_append(reinterpret_cast<PU_ENHMETARECORD>(record), track_, U_REC_FREE) != 0)
            ok_ = false;
    }
    EMFHANDLES* handles() { return handles_; }
    EMFTRACK* track() { return track_; }
    Status finish(const std::filesystem::path& file)
    {
        add(U_EMREOF_set(0, nullptr, track_));
        if (!ok_ || emf_finish(track_, handles_) != 0)
            return Status::GenericError;
        return save(file, track_->buf, track_->used);
    }

private:
    EMFTRACK* track_ = nullptr;
    EMFHANDLES* handles_ = nullptr;
    bool ok_;
};

class WmfWriter {
public:
    WmfWriter() : ok_(wmf_start(kNowhere, 1 << 16, 1 << 16, &track_) == 0 && wmf_htable_create(32, 32, &handles_) == 0) {}
    ~WmfWriter()
    {
        if (track_)
            wmf_free(&track_);
        if (handles_)
            wmf_htable_free(&handles_);
    }
    WmfWriter(const WmfWriter&) = delete;
    WmfWriter& operator=(const WmfWriter&) = delete;

    void header(char* record)
    {
        if (!record || !ok_ || wmf_header_append(reinterpret_cast<U_METARECORD*>(record), track_, U_REC_FREE) != 0)
            ok_ = false;
    }
    void add(char* record)
    {
        if (!record || !ok_ || wmf_append(reinterpret_cast<U_METARECORD*>(record), track_, U_REC_FREE) != 0)
            ok_ = false;
    }
    WMFHANDLES* handles() { return handles_; }
    Status finish(std::vector<std::uint8_t>& out)
    {
        add(U_WMREOF_set());
        if (!ok_ || wmf_finish(track_) != 0)
            return Status::GenericError;
        out.assign(track_->buf, track_->buf + track_->used);
        return Status::Ok;
    }

private:
    WMFTRACK* track_ = nullptr;
    WMFHANDLES* handles_ = nullptr;
    bool ok_;
};

U_RECTL rect(int l, int t, int r, int b) { return rectl_set(pointl_set(l, t), pointl_set(r, b)); }
U_RECT16 rect16(int l, int t, int r, int b)
{
    return U_RECT16{std::int16_t(l), std::int16_t(t), std::int16_t(r), std::int16_t(b)};
}

// The scene in 320 x 240 units; the WMF draws it ten times finer.
const std::vector<U_POINT16> kFarHill = {{0, 240}, {0, 132}, {96, 91}, {198, 139}, {320, 113}, {320, 240}};
const std::vector<U_POINT16> kNearHill = {{0, 240}, {0, 173}, {144, 149}, {320, 187}, {320, 240}};

std::vector<U_POINT16> scaled(const std::vector<U_POINT16>& points, int k)
{
    std::vector<U_POINT16> out;
    for (const U_POINT16& p : points)
        out.push_back(U_POINT16{std::int16_t(p.x * k), std::int16_t(p.y * k)});
    return out;
}

void emfFilled(EmfWriter& w, U_COLORREF colour, char* shape)
{
    std::uint32_t brush = 0;
    w.add(createbrushindirect_set(&brush, w.handles(), logbrush_set(U_BS_SOLID, colour, 0)));
    w.add(selectobject_set(brush, w.handles()));
    w.add(shape);
    w.add(selectobject_set(U_WHITE_BRUSH, w.handles()));
    w.add(deleteobject_set(&brush, w.handles()));
}

void wmfFilled(WmfWriter& w, U_COLORREF colour, char* shape)
{
    std::uint32_t brush = 0;
    w.add(wcreatebrushindirect_set(&brush, w.handles(), U_WLOGBRUSH_set(U_BS_SOLID, colour, 0)));
    w.add(wselectobject_set(brush, w.handles()));
    w.add(shape);
    w.add(wdeleteobject_set(&brush, w.handles()));
}

}  // namespace

Status writeEmfSample(const std::filesystem::path& file)
{
    EmfWriter w;
    // A 96 DPI reference device; the frame is 320 x 240 pixels of it.
    const U_SIZEL device = sizel_set(1920, 1080);
    const U_SIZEL mm = sizel_set(508, 286);
    const U_RECTL frame = rect(0, 0, kWidth * 2540 / 96, kHeight * 2540 / 96);
    w.add(U_EMRHEADER_set(rect(0, 0, kWidth - 1, kHeight - 1), frame, nullptr, 0, nullptr, device, mm, 0));
    w.add(U_EMRSETMAPMODE_set(U_MM_ANISOTROPIC));
    w.add(U_EMRSETWINDOWEXTEX_set(sizel_set(kWidth, kHeight)));
    w.add(U_EMRSETVIEWPORTEXTEX_set(sizel_set(kWidth, kHeight)));
    w.add(U_EMRSETBKMODE_set(U_TRANSPARENT));
    w.add(selectobject_set(U_NULL_PEN, w.handles()));

    U_TRIVERTEX sky[2] = {{0, 0, 0x4600, 0x8200, 0xD200, 0}, {kWidth, 168, 0xD200, 0xEB00, 0xFA00, 0}};
    const uint32_t skyRect[2] = {0, 1};
    w.add(U_EMRGRADIENTFILL_set(rect(0, 0, kWidth, 168), 2, 1, U_GRADIENT_FILL_RECT_V, sky, skyRect));
    emfFilled(w, colorref3_set(255, 200, 40), U_EMRELLIPSE_set(rect(195, 28, 265, 98)));
    emfFilled(w, colorref3_set(255, 236, 150), U_EMRELLIPSE_set(rect(212, 45, 248, 81)));
    emfFilled(w, colorref3_set(70, 140, 80),
              U_EMRPOLYGON16_set(rect(0, 91, kWidth, kHeight), std::uint32_t(kFarHill.size()), kFarHill.data()));
    emfFilled(w, colorref3_set(40, 110, 50),
              U_EMRPOLYGON16_set(rect(0, 149, kWidth, kHeight), std::uint32_t(kNearHill.size()), kNearHill.data()));
    emfFilled(w, colorref3_set(40, 90, 170), U_EMRELLIPSE_set(rect(115, 202, 307, 244)));

    uint16_t* face = U_Utf8ToUtf16le("Arial", 0, nullptr);
    uint16_t* text = U_Utf8ToUtf16le("EMF", 0, nullptr);
    if (face && text) {
        const U_LOGFONT lf = logfont_set(-40, 0, 0, 0, U_FW_BOLD, 0, 0, 0, U_ANSI_CHARSET, U_OUT_DEFAULT_PRECIS,
                                         U_CLIP_DEFAULT_PRECIS, U_DEFAULT_QUALITY, U_DEFAULT_PITCH, face);
        const U_PANOSE noFit{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        U_LOGFONT_PANOSE elfw = logfont_panose_set(lf, face, face, 0, noFit);
        std::uint32_t font = 0;
        w.add(extcreatefontindirectw_set(&font, w.handles(), nullptr, reinterpret_cast<char*>(&elfw)));
        w.add(selectobject_set(font, w.handles()));
        w.add(U_EMRSETTEXTCOLOR_set(colorref3_set(255, 255, 255)));
        w.add(U_EMRSETTEXTALIGN_set(U_TA_BASELINE | U_TA_LEFT));
        // Arial Bold's advances for E, M and F at 40 pixels.
        uint32_t dx[3] = {27, 34, 25};
        char* emrtext = emrtext_set(pointl_set(16, 56), 3, 2, text, U_ETO_NONE, rect(0, 0, -1, -1), dx);
        if (emrtext)
            w.add(U_EMREXTTEXTOUTW_set(rect(0, 0, -1, -1), U_GM_COMPATIBLE, 1.0, 1.0,
                                       reinterpret_cast<PU_EMRTEXT>(emrtext)));
        std::free(emrtext);
    }
    std::free(face);
    std::free(text);
    return w.finish(file);
}

Status writeWmfSample(const std::filesystem::path& file)
{
    // Ten logical units a pixel; 3200 units over 960 units an inch is
    // 320 pixels at 96 DPI.
    constexpr int k = 10;
    constexpr int unitsPerInch = 960;
    WmfWriter w;
    w.header(U_WMRHEADER_set(nullptr, 0));
    w.add(U_WMRSETMAPMODE_set(U_MM_ANISOTROPIC));
    w.add(U_WMRSETWINDOWORG_set(point16_set(0, 0)));
    w.add(U_WMRSETWINDOWEXT_set(point16_set(kWidth * k, kHeight * k)));
    w.add(U_WMRSETBKMODE_set(U_TRANSPARENT));
    std::uint32_t pen = 0;
    w.add(wcreatepenindirect_set(&pen, w.handles(), U_PEN_set(U_PS_NULL, 0, colorref3_set(0, 0, 0))));
    w.add(wselectobject_set(pen, w.handles()));

    // The sky in bands from blue to pale blue.
    constexpr int bands = 24;
    for (int i = 0; i < bands; ++i) {
        const int r = 70 + (210 - 70) * i / (bands - 1);
        const int g = 130 + (235 - 130) * i / (bands - 1);
        const int b = 210 + (250 - 210) * i / (bands - 1);
        const int top = 168 * k * i / bands, bottom = 168 * k * (i + 1) / bands + 1;
        wmfFilled(w, colorref3_set(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)),
                  U_WMRRECTANGLE_set(rect16(0, top, kWidth * k + 1, bottom)));
    }
    wmfFilled(w, colorref3_set(255, 200, 40), U_WMRELLIPSE_set(rect16(1950, 280, 2650, 980)));
    wmfFilled(w, colorref3_set(255, 236, 150), U_WMRELLIPSE_set(rect16(2120, 450, 2480, 810)));
    const std::vector<U_POINT16> far = scaled(kFarHill, k);
    const std::vector<U_POINT16> near = scaled(kNearHill, k);
    wmfFilled(w, colorref3_set(70, 140, 80), U_WMRPOLYGON_set(std::uint16_t(far.size()), far.data()));
    wmfFilled(w, colorref3_set(40, 110, 50), U_WMRPOLYGON_set(std::uint16_t(near.size()), near.data()));
    wmfFilled(w, colorref3_set(40, 90, 170), U_WMRELLIPSE_set(rect16(1150, 2020, 3070, 2440)));

    char faceName[] = "Arial";
    U_FONT* font = U_FONT_set(-400, 0, 0, 0, U_FW_BOLD, 0, 0, 0, U_ANSI_CHARSET, U_OUT_DEFAULT_PRECIS,
                              U_CLIP_DEFAULT_PRECIS, U_DEFAULT_QUALITY, U_DEFAULT_PITCH, faceName);
    if (font) {
        std::uint32_t index = 0;
        w.add(wcreatefontindirect_set(&index, w.handles(), font));
        std::free(font);
        w.add(wselectobject_set(index, w.handles()));
        w.add(U_WMRSETTEXTCOLOR_set(colorref3_set(255, 255, 255)));
        w.add(U_WMRSETTEXTALIGN_set(U_TA_BASELINE | U_TA_LEFT));
        char label[] = "WMF";
        w.add(U_WMRTEXTOUT_set(point16_set(160, 560), label));
    }

    // The placeable header libuemf's writer sizes from inches; it is made
    // here in logical units so the picture's size is exact.
    std::vector<std::uint8_t> placeable;
    auto put16 = [&](std::uint16_t v) {
        placeable.push_back(std::uint8_t(v));
        placeable.push_back(std::uint8_t(v >> 8));
    };
    put16(0xCDD7);
    put16(0x9AC6);
    put16(0);
    for (int v : {0, 0, kWidth * k, kHeight * k, unitsPerInch})
        put16(std::uint16_t(v));
    put16(0);
    put16(0);
    std::uint16_t checksum = 0;
    for (std::size_t i = 0; i < placeable.size(); i += 2)
        checksum ^= std::uint16_t(placeable[i] | (placeable[i + 1] << 8));
    put16(checksum);

    std::vector<std::uint8_t> body;
    if (const Status s = w.finish(body); s != Status::Ok)
        return s;
    placeable.insert(placeable.end(), body.begin(), body.end());
    return save(file, reinterpret_cast<const char*>(placeable.data()), placeable.size());
}

}  // namespace samples
