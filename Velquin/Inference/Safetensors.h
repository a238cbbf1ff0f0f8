#pragma once

#include "Inference/Tensor.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace velquin::inference {

// One safetensors file mapped read-only. The constructor checks the whole header before any tensor
// is handed out: the header length, its JSON, every dtype, shape and byte range (inside the data
// area, matching the shape, not overlapping another). Throws InferenceError naming the file and
// the tensor otherwise.
class SafetensorsFile
{
public:
    explicit SafetensorsFile(const QString& path);
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    const QString& path() const { return m_path; }
    size_t size() const { return m_size; }
    QStringList names() const;
    bool contains(const QString& name) const { return m_tensors.contains(name); }
    // The view of a tensor; throws when the file has none by that name.
    const TensorView& tensor(const QString& name) const;
    const QHash<QString, TensorView>& tensors() const { return m_tensors; }

private:
    QString m_path;
    void* m_map = nullptr;
    size_t m_size = 0;
    QHash<QString, TensorView> m_tensors;
};

// Reads "model.safetensors.index.json": the shard each tensor lies in (tensor name to file name).
// Throws InferenceError when the file cannot be read, is over 64 MB, is not JSON with a
// "weight_map" of strings, maps no tensor, or names a shard that is not a plain, visible file name
// of its own folder (empty, a path, starting with '.', or holding a NUL).
QHash<QString, QString> readSafetensorsIndex(const QString& indexPath);

// The checkpoint of a model folder: "model.safetensors", or the shards listed by
// "model.safetensors.index.json", or (without an index) every "*.safetensors" in the folder.
// A shard named by the index that is missing, a shard name that leaves the folder, a tensor the
// index places in a shard that does not hold it, and a tensor held by two files are errors.
class SafetensorsSet
{
public:
    explicit SafetensorsSet(const QString& folder);

    bool contains(const QString& name) const { return m_index.contains(name); }
    const TensorView& tensor(const QString& name) const;
    const TensorView* find(const QString& name) const;
    QStringList names() const { return m_index.keys(); }
    const QString& folder() const { return m_folder; }
    // Bytes of every mapped file.
    size_t mappedBytes() const;
    // Tells the kernel the given tensors will be read soon (after loading, before the first token).
    void adviseWillNeed() const;
    // The same for the named tensors only (a model that leaves some tensors unread).
    void adviseWillNeed(const QStringList& names) const;
    // Drops this process's pages of the named tensors once their values are kept elsewhere (packed
    // for a kernel), so they are not counted twice; a later read loads them from the file again.
    void releasePages(const QStringList& names) const;

private:
    QString m_folder;
    std::vector<std::unique_ptr<SafetensorsFile>> m_files;
    QHash<QString, const TensorView*> m_index;
};

} // namespace velquin::inference
