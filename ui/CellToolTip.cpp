#include "ui/CellToolTip.h"

#include "conversion/FileNames.h"
#include "imaging/Facts.h"
#include "ui/FailureMessage.h"
#include "ui/PathText.h"

#include <QLocale>
#include <QMetaObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace ui {

namespace {

namespace fs = std::filesystem;

// A share of the source file, as "42.3%"; a PSNR as "38.2 dB".
constexpr int kPercentDecimals = 1;
constexpr int kPsnrDecimals = 1;
// A share of rows arrived or of pixels, as "42%".
constexpr int kArrivedDecimals = 0;

// The window speaks Japanese whatever the desktop's locale: numbers are
// grouped the Japanese way too.
const QLocale kNumbers(QLocale::Japanese, QLocale::Japan);

const QString kMeasuring = QStringLiteral(u"画素を調べています…");

std::optional<std::uintmax_t> fileSize(const std::string& file)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(nativePath(file), error);
    if (error)
        return std::nullopt;
    return size;
}

QString number(long long value) { return kNumbers.toString(value); }

QString sizeLine(int width, int height)
{
    return QStringLiteral(u"大きさ：%1 × %2 ピクセル").arg(number(width), number(height));
}

QString bytesLine(const std::string& file, const std::string& source)
{
    const std::optional<std::uintmax_t> size = fileSize(file);
    if (!size)
        return {};
    QString line = QStringLiteral(u"ファイルサイズ：%1 バイト").arg(kNumbers.toString(qulonglong(*size)));
    if (source.empty())
        return line;
    if (const std::optional<std::uintmax_t> sourceSize = fileSize(source); sourceSize && *sourceSize > 0) {
        const double percent = 100.0 * double(*size) / double(*sourceSize);
        line += QStringLiteral(u"（元のファイルの %1%）").arg(kNumbers.toString(percent, 'f', kPercentDecimals));
    }
    return line;
}

QString colourName(imaging::ColourKind colour)
{
    switch (colour) {
    case imaging::ColourKind::Grey: return QStringLiteral(u"グレー");
    case imaging::ColourKind::GreyAlpha: return QStringLiteral(u"グレーと透明度");
    case imaging::ColourKind::Rgb: return QStringLiteral(u"RGB");
    case imaging::ColourKind::Rgba: return QStringLiteral(u"RGB と透明度");
    case imaging::ColourKind::Palette: return QStringLiteral(u"パレット");
    case imaging::ColourKind::Cmyk: return QStringLiteral(u"CMYK");
    case imaging::ColourKind::YCbCr: return QStringLiteral(u"YCbCr");
    case imaging::ColourKind::Unknown: break;
    }
    return {};
}

QString colourLine(const imaging::PictureFacts& facts)
{
    const QString colour = colourName(facts.colour);
    if (colour.isEmpty())
        return {};
    if (facts.bitsPerSample > 0)
        return QStringLiteral(u"色：%1（%2 ビット）").arg(colour, number(facts.bitsPerSample));
    return QStringLiteral(u"色：%1").arg(colour);
}

QString zlibLevelName(int level)
{
    switch (level) {
    case 0: return QStringLiteral(u"最速");
    case 1: return QStringLiteral(u"高速");
    case 2: return QStringLiteral(u"標準");
    case 3: return QStringLiteral(u"最大");
    default: return {};
    }
}

QString tiffCompressionName(int tag)
{
    switch (tag) {
    case 1: return QStringLiteral(u"なし");
    case 2: return QStringLiteral(u"CCITT ハフマン");
    case 3: return QStringLiteral(u"CCITT G3");
    case 4: return QStringLiteral(u"CCITT G4");
    case 5: return QStringLiteral(u"LZW");
    case 6:
    case 7: return QStringLiteral(u"JPEG");
    case 8:
    case 32946: return QStringLiteral(u"Deflate");
    case 32773: return QStringLiteral(u"PackBits");
    default: return QStringLiteral(u"番号 %1").arg(number(tag));
    }
}

// How a GIF came to its colours, as its encoder said.
QString coloursLine(imaging::WrittenWith::Colours colours)
{
    switch (colours) {
    case imaging::WrittenWith::Colours::Kept: return QStringLiteral(u"ディザ：なし（元の画像の色をそのまま保存）");
    case imaging::WrittenWith::Colours::Dithered:
        return QStringLiteral(u"ディザ：あり（画像から選んだパレットの色へ誤差拡散）");
    case imaging::WrittenWith::Colours::NotSaid: break;
    }
    return {};
}

QString searchKind(std::size_t search)
{
    switch (search) {
    case imaging::WrittenWith::kPhotoSearch: return QStringLiteral(u"写真向け");
    case imaging::WrittenWith::kSmallPhotoSearch: return QStringLiteral(u"小さな写真向け");
    case imaging::WrittenWith::kGraphicsSearch: return QStringLiteral(u"図形向け");
    default: return {};
    }
}

// How the PNG encoder's deflate writer searched for repeats, one line for
// each way it used, with its share of the image data; none when it said
// nothing.
QStringList searchLines(const imaging::WrittenWith& with)
{
    std::uint64_t total = 0;
    for (const imaging::WrittenWith::MatchSearch& search : with.searches)
        total += search.bytes;
    QStringList lines;
    for (std::size_t i = 0; i < with.searches.size() && total > 0; ++i) {
        const imaging::WrittenWith::MatchSearch& search = with.searches[i];
        if (search.bytes == 0)
            continue;
        QString how = search.chainDepth <= 1
                          ? QStringLiteral(u"繰り返しの候補を 1 か所だけ調べる速い探索")
                          : QStringLiteral(u"繰り返しの候補を %1 か所まで調べる探索").arg(number(search.chainDepth));
        if (search.lazy)
            how += QStringLiteral(u"、1 バイト先の一致とも比べる");
        const QString share = kNumbers.toString(100.0 * double(search.bytes) / double(total), 'f', kArrivedDecimals);
        lines.append(QStringLiteral(u"圧縮（%1）：%2、%3 バイト以上の繰り返し（データの %4%）")
                         .arg(searchKind(i), how, number(search.minMatch), share));
    }
    return lines;
}

// How the file was written: as its encoder said, when `with` is what it
// said of this very file, and as its headers say.
void appendSettings(const imaging::PictureFacts& facts, const imaging::WrittenWith* with, QStringList& lines)
{
    const std::string_view mime = facts.codec->mimeType;
    if (mime == "image/jpeg") {
        if (facts.jpegQuality > 0)
            lines.append(QStringLiteral(u"品質：%1").arg(number(facts.jpegQuality)));
        if (!facts.subsampling.empty())
            lines.append(QStringLiteral(u"色差の間引き：%1").arg(QString::fromStdString(facts.subsampling)));
        if (facts.progressive)
            lines.append(QStringLiteral(u"プログレッシブ"));
    } else if (mime == "image/gif") {
        if (facts.paletteEntries > 0)
            lines.append(QStringLiteral(u"パレット：%1 色").arg(number(facts.paletteEntries)));
        if (const QString colours = with ? coloursLine(with->colours) : QString(); !colours.isEmpty())
            lines.append(colours);
    } else if (mime == "image/png") {
        // The zlib header's level is a label any writer may set: what the
        // encoder said it did, where it said it, tells more.
        if (const QStringList searches = with ? searchLines(*with) : QStringList(); !searches.isEmpty())
            lines.append(searches);
        else if (const QString level = zlibLevelName(facts.zlibLevel); !level.isEmpty())
            lines.append(QStringLiteral(u"圧縮レベル：%1").arg(level));
        lines.append(facts.interlaced ? QStringLiteral(u"インターレース：Adam7") : QStringLiteral(u"インターレース：なし"));
    } else if (mime == "image/tiff") {
        if (facts.tiffCompression > 0)
            lines.append(QStringLiteral(u"圧縮：%1").arg(tiffCompressionName(facts.tiffCompression)));
    } else if (mime == "image/bmp") {
        if (facts.bitsPerPixel > 0)
            lines.append(QStringLiteral(u"ビット数：%1 ビット/ピクセル").arg(number(facts.bitsPerPixel)));
    }
}

// What the source carries that only its first picture or its pixels keep.
void appendSourceFacts(const imaging::PictureFacts& facts, QStringList& lines)
{
    if (facts.frames > 1)
        lines.append(QStringLiteral(u"フレーム・ページ：%1").arg(number(facts.frames)));
    if (facts.iconEntries > 0)
        lines.append(QStringLiteral(u"アイコンの画像：%1 個").arg(number(facts.iconEntries)));
    if (facts.icc)
        lines.append(QStringLiteral(u"ICC プロファイルあり"));
    if (facts.orientation > 1)
        lines.append(QStringLiteral(u"EXIF の向き：%1").arg(number(facts.orientation)));
}

// What an output could not keep of its source, by both files' headers.
void appendLosses(const imaging::PictureFacts& output, const imaging::PictureFacts& source, QStringList& lines)
{
    if (source.frames > output.frames)
        lines.append(QStringLiteral(u"2 枚目以降のフレーム・ページは保存されていません"));
    if (source.orientation > 1 && output.orientation <= 1)
        lines.append(QStringLiteral(u"EXIF の向きは画素に適用しました"));
    if (source.exif && !output.exif)
        lines.append(QStringLiteral(u"EXIF は引き継がれていません"));
    if (source.icc && !output.icc)
        lines.append(QStringLiteral(u"ICC プロファイルは引き継がれていません"));
}

bool isMetafile(const imaging::PictureFacts& facts)
{
    return bool(facts.codec->draw);
}

QString completenessLine(const imaging::Completeness& completeness)
{
    const QString arrived = kNumbers.toString(100.0 * completeness.arrived, 'f', kArrivedDecimals);
    switch (completeness.shortfall) {
    case imaging::Shortfall::None: return {};
    case imaging::Shortfall::CutShort:
        return QStringLiteral(u"ファイルが途中で終わっています：届いたのは %1%").arg(arrived);
    case imaging::Shortfall::Damaged:
        return QStringLiteral(u"ファイルが途中から壊れています：読めたのは %1%").arg(arrived);
    case imaging::Shortfall::OutOfTime:
        return QStringLiteral(u"描画に時間がかかりすぎるため途中まで：%1%").arg(arrived);
    }
    return {};
}

// A metafile's records its player did not draw: how many, and of which
// kinds, the most numerous first.
QString leftOutLine(const std::vector<imaging::RecordsLeftOut>& leftOut)
{
    if (leftOut.empty())
        return {};
    std::uint64_t total = 0;
    QStringList kinds;
    for (const imaging::RecordsLeftOut& kind : leftOut) {
        total += kind.count;
        const QString name = kind.kind.empty() ? QStringLiteral(u"その他") : QString::fromStdString(kind.kind);
        kinds.append(QStringLiteral(u"%1 %2 個").arg(name, number(qlonglong(kind.count))));
    }
    return QStringLiteral(u"描画に使っていないレコード：%1 個（%2）").arg(number(qlonglong(total)), kinds.join(QStringLiteral(u"、")));
}

QStringList sourceMeasures(const std::string& file)
{
    imaging::PixelFacts pixels;
    if (const imaging::Status s = imaging::measurePixels(nativePath(file), pixels); s != imaging::Status::Ok)
        return {failureReason(Step::Read, s)};
    QStringList lines;
    imaging::PictureFacts facts;
    if (imaging::readFacts(nativePath(file), facts) == imaging::Status::Ok) {
        if (isMetafile(facts))
            lines.append(QStringLiteral(u"描画した大きさ：%1 × %2 ピクセル").arg(number(pixels.width), number(pixels.height)));
        else if (facts.iconEntries > 0)
            lines.append(QStringLiteral(u"読んだ画像：%1 個のうち %2 × %3 ピクセルのもの")
                             .arg(number(facts.iconEntries), number(pixels.width), number(pixels.height)));
        else if (facts.width == 0)
            lines.append(sizeLine(pixels.width, pixels.height));
    }
    if (const QString line = completenessLine(pixels.completeness); !line.isEmpty())
        lines.append(line);
    if (const QString line = leftOutLine(pixels.leftOut); !line.isEmpty())
        lines.append(line);
    return lines;
}

QStringList outputMeasures(const std::string& file, const std::string& source)
{
    imaging::Closeness closeness;
    if (const imaging::Status s = imaging::compareFiles(nativePath(file), nativePath(source), closeness);
        s != imaging::Status::Ok)
        return {failureReason(Step::Read, s)};
    if (!closeness.sameSize)
        return {QStringLiteral(u"元の画像と大きさが違います")};
    QStringList lines;
    if (closeness.identical)
        lines.append(QStringLiteral(u"元の画像と同じ画素"));
    else
        lines.append(QStringLiteral(u"元の画像との差：PSNR %1 dB、最大の誤差 %2")
                         .arg(kNumbers.toString(closeness.psnr, 'f', kPsnrDecimals), number(closeness.largestError)));
    if (closeness.offNearest >= 0)
        lines.append(QStringLiteral(u"パレットの最も近い色以外になった画素（ディザ）：%1%")
                         .arg(kNumbers.toString(100.0 * closeness.offNearest, 'f', kArrivedDecimals)));
    if (closeness.flattenedOnWhite)
        lines.append(QStringLiteral(u"透明な部分は白で塗りつぶされました"));
    else if (closeness.transparencyLost)
        lines.append(QStringLiteral(u"透明な部分は保存されていません"));
    if (closeness.alphaOnOff)
        lines.append(QStringLiteral(u"半透明は透明か不透明のどちらかになりました"));
    return lines;
}

}  // namespace

QString cellToolTip(const std::string& file, const std::string& source, bool notWrittenInLatestRun,
                    const QStringList* measured, const imaging::WrittenWith* writtenWith)
{
    QStringList lines{QStringLiteral(u"ファイル：%1").arg(shownText(pathText(conversion::namePart(file)))),
                      QStringLiteral(u"場所：%1").arg(shownText(pathText(file)))};
    if (notWrittenInLatestRun) {
        lines.append(QStringLiteral(u"今回の変換では保存できませんでした。"));
        return lines.join(QLatin1Char('\n'));
    }
    imaging::PictureFacts facts;
    if (const imaging::Status s = imaging::readFacts(nativePath(file), facts); s != imaging::Status::Ok) {
        lines.append(failureReason(Step::Read, s));
        return lines.join(QLatin1Char('\n'));
    }
    lines.append(QStringLiteral(u"形式：%1").arg(QString::fromLatin1(facts.codec->formatDescription)));
    if (facts.width > 0 && facts.height > 0 && facts.iconEntries == 0)
        lines.append(sizeLine(facts.width, facts.height));
    if (const QString bytes = bytesLine(file, source); !bytes.isEmpty())
        lines.append(bytes);
    if (const QString colour = colourLine(facts); !colour.isEmpty())
        lines.append(colour);
    appendSettings(facts, writtenWith, lines);
    if (source.empty()) {
        appendSourceFacts(facts, lines);
    } else if (imaging::PictureFacts sourceFacts;
               imaging::readFacts(nativePath(source), sourceFacts) == imaging::Status::Ok) {
        appendLosses(facts, sourceFacts, lines);
    }
    if (measured)
        lines.append(*measured);
    else
        lines.append(kMeasuring);
    return lines.join(QLatin1Char('\n'));
}

QStringList measuredLines(const std::string& file, const std::string& source)
{
    return source.empty() ? sourceMeasures(file) : outputMeasures(file, source);
}

namespace {

// Measurements under way in the whole process.
std::atomic<int> g_measuring{0};

}  // namespace

struct CellMeasurements::Shared {
    QObject* context;
    Measure measure;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Job> queue;
    // Set when the measurements go away: nothing more is measured or handed
    // over, and `owner` is gone.
    bool stopping = false;
    CellMeasurements* owner;
};

CellMeasurements::CellMeasurements(QObject* context, std::function<void(std::size_t cell)> ready, Measure measure)
    : ready_(std::move(ready)), shared_(std::make_shared<Shared>())
{
    shared_->context = context;
    shared_->measure = std::move(measure);
    shared_->owner = this;
}

CellMeasurements::~CellMeasurements()
{
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
        shared_->owner = nullptr;
        shared_->queue.clear();
    }
    shared_->wake.notify_all();
}

int CellMeasurements::measuring() { return g_measuring.load(); }

std::optional<CellMeasurements::Key> CellMeasurements::keyNow(const std::string& file, const std::string& source)
{
    Key key{file, source, {}, {}};
    if (imaging::fileIdentity(nativePath(file), key.fileIdentity) != imaging::Status::Ok)
        return std::nullopt;
    if (!source.empty() && imaging::fileIdentity(nativePath(source), key.sourceIdentity) != imaging::Status::Ok)
        return std::nullopt;
    return key;
}

const QStringList* CellMeasurements::find(std::size_t cell, const std::string& file, const std::string& source)
{
    const std::optional<Key> key = keyNow(file, source);
    if (!key)
        return nullptr;
    if (cell >= kept_.size()) {
        kept_.resize(cell + 1);
        asked_.resize(cell + 1);
    }
    if (kept_[cell] && kept_[cell]->key == *key)
        return &kept_[cell]->lines;
    if (asked_[cell] == key)
        return nullptr;
    asked_[cell] = key;
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        // A newer question for the cell replaces an older one still waiting.
        std::erase_if(shared_->queue, [cell](const Job& job) { return job.cell == cell; });
        shared_->queue.push_back({cell, *key});
    }
    shared_->wake.notify_one();
    if (!started_) {
        // The thread is never joined: it holds its own share of what it
        // works with, and ends once it finds the measurements gone.
        try {
            std::thread([shared = shared_] { work(shared); }).detach();
            started_ = true;
        } catch (const std::system_error&) {
            // No thread to be had: the tip keeps saying it is measuring.
        }
    }
    return nullptr;
}

void CellMeasurements::work(const std::shared_ptr<Shared>& shared)
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
            if (shared->stopping)
                break;
            job = shared->queue.front();
            shared->queue.erase(shared->queue.begin());
            g_measuring.fetch_add(1);
        }
        QStringList lines = shared->measure(job.key.file, job.key.source);
        // Said over once the lines are dropped or queued below; until then
        // the process is not torn down from under them.
        const struct Done {
            ~Done() { g_measuring.fetch_sub(1); }
        } done;
        // Handed over only while the measurements are there: under the
        // lock, their going away waits for the hand-over to be queued, and
        // a queued call to a context that goes is dropped with it.
        const std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->stopping)
            break;
        QMetaObject::invokeMethod(
            shared->context,
            [shared, job, lines = std::move(lines)] {
                if (CellMeasurements* owner = shared->owner)
                    owner->arrived(job, lines);
            },
            Qt::QueuedConnection);
    }
}

void CellMeasurements::arrived(const Job& job, const QStringList& lines)
{
    if (job.cell < kept_.size())
        kept_[job.cell] = Kept{job.key, lines};
    ready_(job.cell);
}

}  // namespace ui
