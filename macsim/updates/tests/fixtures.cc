#include "macsim/updates/tests/fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "foundation/process.h"

namespace macsim::updates::testing {

namespace {

void run(const std::vector<std::string>& argv) {
  const auto result = foundation::runProcess(argv[0], {argv.begin() + 1, argv.end()}, {"PATH=/usr/bin:/bin"},
                                             foundation::OutputCapture::Combined);
  ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.output;
}

}  // namespace

std::string infoPlist(const FixtureApp& app) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>" + app.identifier + "</string>\n"
      "\t<key>CFBundleName</key>\n\t<string>Example</string>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>Example</string>\n"
      "\t<key>CFBundleShortVersionString</key>\n\t<string>" + app.version + "</string>\n"
      "\t<key>CFBundleVersion</key>\n\t<string>" + app.build + "</string>\n"
      "\t<key>CFBundleIconFile</key>\n\t<string>AppIcon.png</string>\n"
      "\t<key>LSUIElement</key>\n\t<true/>\n";
  if (!app.feedURL.empty())
    plist += "\t<key>VSUpdateFeedURL</key>\n\t<string>" + app.feedURL + "</string>\n";
  if (!app.publicKey.empty())
    plist += "\t<key>VSUpdatePublicKey</key>\n\t<string>" + app.publicKey + "</string>\n";
  return plist + "</dict>\n</plist>\n";
}

Fixtures::Fixtures() {
  const std::string keys = dir_ / "signing";
  ::mkdir(keys.c_str(), 0700);
  run({MACSIM_CODESIGN, "--generate-key", keys});
  codesign_ = dir_ / "codesign";
  vesprin_testing::writeFile(codesign_,
                             "#!/bin/sh\nexec '" MACSIM_CODESIGN "' --anchors '" + keys + "' \"$@\"\n", 0755);
  EXPECT_TRUE(ensureUpdateKey(dir_ / "update-key"));
  updateKey_ = *readUpdateKey(dir_ / "update-key/update.key");
}

FixtureApp Fixtures::installUpdatable(const std::string& path, FixtureApp app, const std::string& origin) const {
  app.feedURL = origin + "/updates/appcast.json";
  app.publicKey = publicKeyBase64();
  makeBundle(path, app);
  vesprin_testing::writeFile(systemVersionPlist(),
                             "<plist version=\"1.0\"><dict><key>ProductVersion</key><string>15.0</string></dict></plist>");
  return app;
}

void Fixtures::makeBundle(const std::string& path, const FixtureApp& app) const {
  vesprin_testing::writeFile(path + "/Contents/Info.plist", infoPlist(app));
  const std::string script =
      app.script.empty()
          ? "echo \"ran " + app.version + " args=$# sid=$(cut -d' ' -f6 /proc/$$/stat)\" >> '" +
                markerPath() + "'\n"
          : app.script;
  vesprin_testing::writeFile(path + "/Contents/MacOS/Example", "#!/bin/sh\n" + script, 0755);
  vesprin_testing::writeFile(path + "/Contents/Resources/AppIcon.png", "not really a picture");
  vesprin_testing::writeFile(path + "/Contents/Resources/notes.txt", "version " + app.version);
  if (!app.team.empty()) sign(path, app.identifier, app.team);
}

void writeArchive(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content.c_str());
    if (e.type == AE_IFREG && e.hardlink.empty())
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
    if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(out, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
}

void Fixtures::sign(const std::string& path, const std::string& identifier,
                    const std::string& team) const {
  run({MACSIM_CODESIGN, "--sign", dir_ / "signing/signing.key", "--identifier", identifier,
       "--team", team, path});
}

}  // namespace macsim::updates::testing
