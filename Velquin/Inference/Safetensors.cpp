#include "Inference/Safetensors.h"

#include "Inference/InferenceError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin::inference {

namespace {

// A header larger than this is not a checkpoint header (the largest real ones are a few MB).
constexpr uint64_t kMaxHeaderBytes = 100u * 1024 * 1024;

[[noreturn]] void fail(const QString& file, const QString& what)
{
    throw InferenceError(QStringLiteral("%1: %2").arg(QFileInfo(file).fileName(), what));
}

// A JSON number that is a whole, non-negative value exactly representable (below 2^53).
bool wholeNumber(const QJsonValue& v, uint64_t& out)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (!(d >= 0) || d > 9007199254740992.0 || std::floor(d) != d)
        return false;
    out = uint64_t(d);
    return true;
}

} // namespace

SafetensorsFile::SafetensorsFile(const QString& path)
    : m_path(path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(path, QStringLiteral("cannot be opened (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(path, QStringLiteral("is not a regular file"));
    }
    m_size = size_t(st.st_size);
    if (m_size < 8) {
        ::close(fd);
        fail(path, QStringLiteral("is too short to be a safetensors file (%1 bytes)").arg(m_size));
    }
    m_map = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (m_map == MAP_FAILED) {
        m_map = nullptr;
        fail(path, QStringLiteral("cannot be mapped (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    try {
        const auto* bytes = static_cast<const unsigned char*>(m_map);
        uint64_t headerSize = 0;
        for (int i = 7; i >= 0; --i)
            headerSize = (headerSize << 8) | bytes[i];
        if (headerSize > kMaxHeaderBytes || headerSize > m_size - 8)
            fail(path, QStringLiteral("header length %1 is beyond the file's %2 bytes").arg(headerSize).arg(m_size));
        QJsonParseError parseError {};
        const QJsonDocument doc = QJsonDocument::fromJson(
            QByteArray::fromRawData(reinterpret_cast<const char*>(bytes + 8), qsizetype(headerSize)), &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject())
            fail(path, QStringLiteral("header is not a JSON object (%1)").arg(parseError.errorString()));
        const uint64_t dataStart = 8 + headerSize;
        const uint64_t dataSize = m_size - dataStart;
        const QJsonObject header = doc.object();
        struct Range {
            uint64_t begin, end;
            QString name;
        };
        std::vector<Range> ranges;
        for (auto it = header.begin(); it != header.end(); ++it) {
            if (it.key() == QLatin1String("__metadata__"))
                continue;
            const QString name = it.key();
            const QJsonObject entry = it.value().toObject();
            auto bad = [&](const QString& what) { fail(path, QStringLiteral("tensor \"%1\": %2").arg(name, what)); };
            if (!it.value().isObject())
                bad(QStringLiteral("entry is not an object"));
            DType dtype;
            const QString dtypeText = entry.value(QLatin1String("dtype")).toString();
            if (!dtypeFromName(dtypeText, dtype))
                bad(QStringLiteral("unsupported dtype \"%1\"").arg(dtypeText));
            const QJsonValue shapeValue = entry.value(QLatin1String("shape"));
            const QJsonValue offsetsValue = entry.value(QLatin1String("data_offsets"));
            if (!shapeValue.isArray() || !offsetsValue.isArray() || offsetsValue.toArray().size() != 2)
                bad(QStringLiteral("shape or data_offsets missing"));
            TensorView view;
            view.name = name;
            view.file = path;
            view.dtype = dtype;
            unsigned __int128 count = 1;
            for (const QJsonValue& d : shapeValue.toArray()) {
                uint64_t n = 0;
                if (!wholeNumber(d, n))
                    bad(QStringLiteral("shape holds something other than a non-negative integer"));
                view.shape.push_back(int64_t(n));
                count *= n;
                if (count > (unsigned __int128)(std::numeric_limits<int64_t>::max()))
                    bad(QStringLiteral("shape is too large"));
            }
            uint64_t begin = 0, end = 0;
            if (!wholeNumber(offsetsValue.toArray().at(0), begin) || !wholeNumber(offsetsValue.toArray().at(1), end))
                bad(QStringLiteral("data_offsets are not non-negative integers"));
            if (begin > end || end > dataSize)
                bad(QStringLiteral("bytes %1..%2 lie outside the file's data (%3 bytes)").arg(begin).arg(end).arg(dataSize));
            const unsigned __int128 expected = count * unsigned(dtypeSize(dtype));
            if (expected != end - begin)
                bad(QStringLiteral("shape %1 of %2 needs %3 bytes but the file gives %4")
                        .arg(view.shapeText(), QLatin1String(dtypeName(dtype)))
                        .arg(quint64(expected))
                        .arg(end - begin));
            view.bytes = size_t(end - begin);
            const unsigned char* at = bytes + dataStart + begin;
            if (reinterpret_cast<uintptr_t>(at) % uintptr_t(dtypeSize(dtype)) != 0) {
                // The format does not promise alignment; a misaligned tensor is copied once.
                std::shared_ptr<unsigned char[]> copy(new unsigned char[view.bytes + 1]);
                std::memcpy(copy.get(), at, view.bytes);
                view.data = copy.get();
                view.owner = std::shared_ptr<const void>(copy, copy.get());
            } else {
                view.data = at;
            }
            ranges.push_back({ begin, end, name });
            m_tensors.insert(name, std::move(view));
        }
        std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
        // Empty tensors take no bytes and overlap nothing.
        const Range* furthest = nullptr;
        for (const Range& range : ranges) {
            if (range.begin == range.end)
                continue;
            if (furthest && range.begin < furthest->end)
                fail(path, QStringLiteral("tensors \"%1\" and \"%2\" overlap").arg(furthest->name, range.name));
            if (!furthest || range.end > furthest->end)
                furthest = &range;
        }
    } catch (...) {
        ::munmap(m_map, m_size);
        m_map = nullptr;
        throw;
    }
}

SafetensorsFile::~SafetensorsFile()
{
    if (m_map)
        ::munmap(m_map, m_size);
}

QStringList SafetensorsFile::names() const
{
    QStringList list = m_tensors.keys();
    list.sort();
    return list;
}

const TensorView& SafetensorsFile::tensor(const QString& name) const
{
    auto it = m_tensors.constFind(name);
    if (it == m_tensors.constEnd())
        fail(m_path, QStringLiteral("has no tensor \"%1\"").arg(name));
    return it.value();
}

QHash<QString, QString> readSafetensorsIndex(const QString& indexPath)
{
    // Real indexes are a few hundred kB; a file far larger is not one, and is not read into memory.
    constexpr qint64 kMaxIndexBytes = 64 * 1024 * 1024;
    QFile indexFile(indexPath);
    if (!indexFile.open(QIODevice::ReadOnly))
        fail(indexPath, QStringLiteral("cannot be read"));
    if (indexFile.size() > kMaxIndexBytes)
        fail(indexPath, QStringLiteral("is larger than 64 MB"));
    QJsonParseError parseError {};
    const QJsonDocument doc = QJsonDocument::fromJson(indexFile.read(kMaxIndexBytes + 1), &parseError);
    const QJsonValue map = doc.object().value(QLatin1String("weight_map"));
    if (parseError.error != QJsonParseError::NoError || !map.isObject())
        fail(indexPath, QStringLiteral("is not an index with a weight_map"));
    QHash<QString, QString> shards;
    const QJsonObject weightMap = map.toObject();
    for (auto it = weightMap.begin(); it != weightMap.end(); ++it) {
        const QString shard = it.value().toString();
        // The index names visible files inside its folder, nothing else.
        if (!it.value().isString() || shard.isEmpty() || shard.contains(QLatin1Char('/'))
            || shard.contains(QLatin1Char('\\')) || shard.startsWith(QLatin1Char('.')) || shard.contains(QChar(0)))
            fail(indexPath, QStringLiteral("tensor \"%1\" names an unusable shard \"%2\"").arg(it.key(), shard));
        shards.insert(it.key(), shard);
    }
    if (shards.isEmpty())
        fail(indexPath, QStringLiteral("maps no tensor to a shard"));
    return shards;
}

SafetensorsSet::SafetensorsSet(const QString& folder)
    : m_folder(folder)
{
    const QDir dir(folder);
    if (!dir.exists())
        throw InferenceError(QStringLiteral("Model folder %1 does not exist").arg(folder));
    auto addFile = [&](const QString& fileName) -> SafetensorsFile& {
        m_files.push_back(std::make_unique<SafetensorsFile>(dir.filePath(fileName)));
        return *m_files.back();
    };
    auto addTensor = [&](const SafetensorsFile& file, const QString& name) {
        if (m_index.contains(name))
            fail(file.path(), QStringLiteral("tensor \"%1\" is also held by %2")
                                   .arg(name, QFileInfo(m_index.value(name)->file).fileName()));
        m_index.insert(name, &file.tensor(name));
    };

    const QString indexPath = dir.filePath(QStringLiteral("model.safetensors.index.json"));
    if (QFileInfo::exists(indexPath)) {
        QHash<QString, QStringList> byShard;
        const QHash<QString, QString> shardOf = readSafetensorsIndex(indexPath);
        for (auto it = shardOf.begin(); it != shardOf.end(); ++it)
            byShard[it.value()].append(it.key());
        QStringList shards = byShard.keys();
        shards.sort();
        for (const QString& shard : shards) {
            if (!QFileInfo::exists(dir.filePath(shard)))
                fail(indexPath, QStringLiteral("shard %1 is missing").arg(shard));
            SafetensorsFile& file = addFile(shard);
            for (const QString& name : byShard.value(shard)) {
                if (!file.contains(name))
                    fail(file.path(), QStringLiteral("has no tensor \"%1\", which the index places there").arg(name));
                addTensor(file, name);
            }
        }
    } else {
        const QStringList files = dir.entryList({ QStringLiteral("*.safetensors") }, QDir::Files, QDir::Name);
        if (files.isEmpty())
            throw InferenceError(QStringLiteral("Model folder %1 holds no .safetensors file").arg(folder));
        for (const QString& fileName : files) {
            SafetensorsFile& file = addFile(fileName);
            for (const QString& name : file.names())
                addTensor(file, name);
        }
    }
}

const TensorView* SafetensorsSet::find(const QString& name) const
{
    return m_index.value(name, nullptr);
}

const TensorView& SafetensorsSet::tensor(const QString& name) const
{
    if (const TensorView* view = find(name))
        return *view;
    throw InferenceError(QStringLiteral("%1: the checkpoint has no tensor \"%2\"").arg(QDir(m_folder).dirName(), name));
}

size_t SafetensorsSet::mappedBytes() const
{
    size_t total = 0;
    for (const auto& f : m_files)
        total += f->size();
    return total;
}

namespace {

void adviseTensor(const TensorView& t)
{
    const uintptr_t page = 4096;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(t.data) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(t.data) + t.bytes;
    if (!t.owner && t.bytes)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
}

// Only whole pages inside the tensor, and only of the read-only file mapping: a copied tensor
// (`owner`) lives on the heap, where dropping pages would zero them.
void releaseTensor(const TensorView& t)
{
    const uintptr_t page = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(t.data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(t.data) + t.bytes) & ~(page - 1);
    if (!t.owner && end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

} // namespace

void SafetensorsSet::adviseWillNeed() const
{
    for (const auto& f : m_files) {
        for (const TensorView& t : f->tensors())
            adviseTensor(t);
    }
}

void SafetensorsSet::adviseWillNeed(const QStringList& names) const
{
    for (const QString& name : names) {
        if (const TensorView* t = find(name))
            adviseTensor(*t);
    }
}

void SafetensorsSet::releasePages(const QStringList& names) const
{
    for (const QString& name : names) {
        if (const TensorView* t = find(name))
            releaseTensor(*t);
    }
}

} // namespace velquin::inference
