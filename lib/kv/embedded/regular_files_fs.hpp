// The file system under a read-only view's RocksDB instances: the
// machine's, except that every file RocksDB opens to read is opened without
// blocking and without following a final link, and is read only when the
// opened descriptor is a regular file. The view reads a store another user
// owns and can change: a name swapped for a FIFO (whose open would wait for
// a writer) or a link between a look at the directory and the open is
// refused with an error instead of blocking or being followed.
#pragma once

#include <rocksdb/file_system.h>

#include <memory>
#include <string>

namespace mirvak::kv::embedded {

class RegularFilesFileSystem : public rocksdb::FileSystemWrapper {
 public:
  RegularFilesFileSystem() : rocksdb::FileSystemWrapper(rocksdb::FileSystem::Default()) {}

  const char* Name() const override { return "MirvakRegularFilesFileSystem"; }

  rocksdb::IOStatus NewSequentialFile(const std::string& fname, const rocksdb::FileOptions& options,
                                      std::unique_ptr<rocksdb::FSSequentialFile>* result,
                                      rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus NewRandomAccessFile(const std::string& fname, const rocksdb::FileOptions& options,
                                        std::unique_ptr<rocksdb::FSRandomAccessFile>* result,
                                        rocksdb::IODebugContext* dbg) override;
};

}  // namespace mirvak::kv::embedded
