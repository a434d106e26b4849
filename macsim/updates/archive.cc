#include "macsim/updates/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/unique_fd.h"

namespace macsim::updates {

namespace {

using foundation::UniqueFd;

struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The components of an entry's path: a leading "./" and a trailing "/" are tar's own and
// allowed; anything else that is not a plain name refuses the entry.
std::optional<std::vector<std::string>> components(std::string path) {
  if (path.rfind("./", 0) == 0) path.erase(0, 2);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(std::move(part));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Whether a link at `parts` (parts[0] being the bundle) pointing at `target` stays inside the
// bundle. Its ".." components may only lead the target: they climb through the link's own
// directories, which are real ones, while a ".." after a name could climb out of wherever a
// link among those names leads.
bool linkStaysInside(const std::vector<std::string>& parts, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t depth = parts.size() - 1;  // directories between the bundle and the link, plus one
  bool named = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = target.find('/', start);
    const std::string part =
        target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (named || --depth == 0) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

class Extractor {
 public:
  explicit Extractor(int root) : root_(root) {}

  foundation::Result<std::string> run(struct archive* in) {
    struct archive_entry* entry = nullptr;
    while (true) {
      const int r = archive_read_next_header(in, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return foundation::fail(std::string("damaged archive: ") + archive_error_string(in));
      const char* name = archive_entry_pathname(entry);
      const std::string path = name != nullptr ? name : "";
      if (auto status = extract(in, entry, path); !status)
        return foundation::fail(path + ": " + status.error());
    }
    if (bundle_.empty()) return foundation::fail("the archive is empty");
    if (auto status = applyDirectoryModes(); !status) return foundation::fail(status.error());
    return bundle_;
  }

 private:
  foundation::Status extract(struct archive* in, struct archive_entry* entry, const std::string& path) {
    const auto parts = components(path);
    if (!parts) return foundation::fail("a path outside the bundle");
    if (bundle_.empty()) {
      if (!endsWith((*parts)[0], ".app")) return foundation::fail("not inside a .app directory");
      bundle_ = (*parts)[0];
    } else if ((*parts)[0] != bundle_) {
      return foundation::fail("outside the bundle " + bundle_);
    }
    if (archive_entry_hardlink(entry) != nullptr) return foundation::fail("a hard link");
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry) & 0777;
    if (parts->size() == 1 && type != AE_IFDIR) return foundation::fail("the bundle is no directory");

    auto parent = openParent(*parts);
    if (!parent) return foundation::fail(parent.error());
    const std::string& leaf = parts->back();
    const int dir = parent->valid() ? parent->get() : root_;
    if (type == AE_IFDIR) {
      if (::mkdirat(dir, leaf.c_str(), 0700) != 0) {
        struct stat st {};
        if (errno != EEXIST || ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || explicitDirectories_.count(*parts) != 0)
          return foundation::fail("exists already");
      }
      explicitDirectories_.insert(*parts);
      directoryModes_[*parts] = mode;
      return {};
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !linkStaysInside(*parts, target))
        return foundation::fail("a link that leads out of the bundle");
      if (::symlinkat(target, dir, leaf.c_str()) != 0) return foundation::fail(foundation::errnoMessage("symlink"));
      return {};
    }
    if (type != AE_IFREG) return foundation::fail("neither file, directory nor link");
    UniqueFd file(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return foundation::fail(foundation::errnoMessage("create"));
    char buffer[65536];
    while (true) {
      const la_ssize_t n = archive_read_data(in, buffer, sizeof buffer);
      if (n < 0) return foundation::fail(std::string("damaged archive: ") + archive_error_string(in));
      if (n == 0) break;
      if (!foundation::writeAll(file.get(), std::string_view(buffer, static_cast<std::size_t>(n))))
        return foundation::fail(foundation::errnoMessage("write"));
    }
    if (::fchmod(file.get(), mode) != 0) return foundation::fail(foundation::errnoMessage("chmod"));
    return {};
  }

  // The directory that holds the last component, walked one real directory at a time (a link
  // on the way refuses the entry) and made, 0700 for now, where missing. An invalid descriptor
  // stands for the root.
  foundation::Result<UniqueFd> openParent(const std::vector<std::string>& parts) {
    UniqueFd current;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const int at = current.valid() ? current.get() : root_;
      if (::mkdirat(at, parts[i].c_str(), 0700) == 0) {
        directoryModes_.emplace(std::vector<std::string>(parts.begin(), parts.begin() + i + 1), 0755);
      } else if (errno != EEXIST) {
        return foundation::fail(foundation::errnoMessage("mkdir"));
      }
      UniqueFd next(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return foundation::fail("a path through a link or a file");
      current = std::move(next);
    }
    return current;
  }

  // Deepest first, so a directory without write permission does not stop its own contents.
  foundation::Status applyDirectoryModes() {
    std::vector<std::pair<std::vector<std::string>, mode_t>> ordered(directoryModes_.begin(),
                                                                      directoryModes_.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [parts, mode] : ordered) {
      std::vector<std::string> withLeaf = parts;
      withLeaf.push_back(".");
      auto parent = openParent(withLeaf);
      if (!parent) return foundation::fail(parent.error());
      if (::fchmod(parent->get(), mode) != 0) return foundation::fail(foundation::errnoMessage("chmod"));
    }
    return {};
  }

  int root_;
  std::string bundle_;
  std::set<std::vector<std::string>> explicitDirectories_;
  std::map<std::vector<std::string>, mode_t> directoryModes_;
};

foundation::Status addEntry(struct archive* out, const std::string& source, const std::string& name) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return foundation::fail(foundation::errnoMessage(source));
  std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_perm(entry.get(), st.st_mode & 0777);
  archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  std::string target;
  if (S_ISDIR(st.st_mode)) {
    archive_entry_set_filetype(entry.get(), AE_IFDIR);
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code error;
    target = std::filesystem::read_symlink(source, error).string();
    if (error) return foundation::fail(source + ": " + error.message());
    archive_entry_set_filetype(entry.get(), AE_IFLNK);
    archive_entry_set_symlink(entry.get(), target.c_str());
  } else if (S_ISREG(st.st_mode)) {
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), st.st_size);
  } else {
    return foundation::fail(source + ": neither file, directory nor link");
  }
  if (archive_write_header(out, entry.get()) != ARCHIVE_OK)
    return foundation::fail(std::string("archive: ") + archive_error_string(out));
  if (!S_ISREG(st.st_mode)) return {};
  UniqueFd file(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return foundation::fail(foundation::errnoMessage(source));
  char buffer[65536];
  off_t total = 0;
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return foundation::fail(foundation::errnoMessage(source));
    if (n == 0) break;
    if (archive_write_data(out, buffer, static_cast<std::size_t>(n)) != n)
      return foundation::fail(std::string("archive: ") + archive_error_string(out));
    total += n;
  }
  if (total != st.st_size) return foundation::fail(source + ": changed while it was read");
  return {};
}

}  // namespace

foundation::Result<std::string> extractBundleArchive(const std::string& archivePath,
                                                     const std::string& destination) {
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return foundation::fail(foundation::errnoMessage(destination));
  std::unique_ptr<struct archive, ReadCloser> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 65536) != ARCHIVE_OK)
    return foundation::fail(std::string("damaged archive: ") + archive_error_string(in.get()));
  return Extractor(root.get()).run(in.get());
}

foundation::Status createBundleArchive(const std::string& bundlePath, const std::string& archivePath) {
  const std::filesystem::path bundle = std::filesystem::path(bundlePath).lexically_normal();
  std::string name = bundle.filename().string();
  if (name.empty()) name = bundle.parent_path().filename().string();
  std::error_code error;
  std::vector<std::string> relatives;
  for (auto it = std::filesystem::recursive_directory_iterator(bundlePath, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    relatives.push_back(it->path().lexically_relative(bundlePath).string());
  if (error) return foundation::fail(bundlePath + ": " + error.message());
  std::sort(relatives.begin(), relatives.end());

  std::unique_ptr<struct archive, WriteCloser> out(archive_write_new());
  if (archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(out.get()) != ARCHIVE_OK ||
      archive_write_open_filename(out.get(), archivePath.c_str()) != ARCHIVE_OK)
    return foundation::fail(archivePath + ": " + archive_error_string(out.get()));
  if (auto status = addEntry(out.get(), bundlePath, name); !status) return status;
  for (const auto& relative : relatives)
    if (auto status = addEntry(out.get(), bundlePath + "/" + relative, name + "/" + relative); !status)
      return status;
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return foundation::fail(archivePath + ": " + archive_error_string(out.get()));
  return {};
}

}  // namespace macsim::updates
