// The store's commit log replayed after a crash left its files torn or
// damaged. A few records are written (their count and sizes from the
// input), then the input's patches overwrite bytes of the files and may cut
// the last one short, and the log is opened and replayed again.
// Properties: nothing throws or reads outside the files; a replay hands
// over a prefix of the records written, in order, whole, and reports the
// sequence number of the last one it handed over.
#include "fuzz_check.hpp"
#include "kv/embedded/commit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using mirvak::kv::embedded::CommitLog;

namespace {

// A private directory for the run, removed when the fuzzer ends (by the
// process that made it).
struct Scratch {
  Scratch() : owner(::getpid()) {
    std::string tmpl = (fs::temp_directory_path() / "fuzz-commit-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Scratch() {
    if (::getpid() != owner) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
  pid_t owner;
};

std::string scratch_dir() {
  static const Scratch dir;
  return dir.path;
}

std::shared_ptr<CommitLog> open_log(const std::string& dir) {
  auto log = CommitLog::open(dir, CommitLog::Options{.faults = nullptr, .file_bytes = 16384, .prepare_spares = false});
  FUZZ_CHECK(log.has_value());
  return *log;
}

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint32_t take(std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes && n > 0; ++i, ++p, --n) v = v << 8 | *p;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = scratch_dir() + "/log";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Reader in{data, size};

  std::vector<std::string> written;
  {
    auto log = open_log(dir);
    FUZZ_CHECK(log->replay(0, [](std::string_view) { return std::optional<std::string>(); }).has_value());
    FUZZ_CHECK(log->start().has_value());
    const std::size_t records = 1 + in.take(1) % 12;
    for (std::size_t i = 0; i < records; ++i) {
      std::string payload(in.take(2) % 6000, static_cast<char>('a' + i));
      FUZZ_CHECK(!log->append(i + 1, payload).has_value());
      written.push_back(std::move(payload));
    }
    FUZZ_CHECK(!log->sync().has_value());
    log->close();
  }

  // The damage: patches of (file, offset, byte), then maybe a cut.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  FUZZ_CHECK(!files.empty());
  while (in.n >= 4) {
    const auto& file = files[in.take(1) % files.size()];
    const std::uint32_t offset = in.take(2);
    const std::uint8_t byte = static_cast<std::uint8_t>(in.take(1));
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    if (byte == 0xff && offset % 7 == 0) {
      FUZZ_CHECK(::ftruncate(fd, offset) == 0);
    } else {
      const auto at = static_cast<off_t>(offset % std::max<std::uintmax_t>(1, fs::file_size(file)));
      FUZZ_CHECK(::pwrite(fd, &byte, 1, at) == 1);
    }
    ::close(fd);
  }

  std::vector<std::string> replayed;
  auto log = open_log(dir);
  auto last = log->replay(0, [&](std::string_view p) -> std::optional<std::string> {
    replayed.emplace_back(p);
    return std::nullopt;
  });
  log->close();
  if (last) {
    FUZZ_CHECK(*last == replayed.size());
    FUZZ_CHECK(replayed.size() <= written.size());
    for (std::size_t i = 0; i < replayed.size(); ++i) FUZZ_CHECK(replayed[i] == written[i]);
  }
  return 0;
}
