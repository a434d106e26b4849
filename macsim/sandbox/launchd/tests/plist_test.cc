#include <gtest/gtest.h>

#include "macsim/sandbox/launchd/job_definition.h"

namespace macsim::launchd {
namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

TEST(PlistTest, DecodesTheSupervisorsDefinition) {
  const auto result = decodeJobPlist(plist(
      "\t<key>Label</key>\n\t<string>com.vesprin.server.supervisor</string>\n"
      "\t<key>BundleProgram</key>\n\t<string>Contents/MacOS/VesprinServerSupervisor</string>\n"
      "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
      "\t<key>ThrottleInterval</key>\n\t<integer>10</integer>\n"
      "\t<key>SomethingElse</key>\n\t<array><string>ignored</string></array>\n"));
  ASSERT_TRUE(result) << result.error();
  const auto& job = *result;
  EXPECT_EQ(job.label, "com.vesprin.server.supervisor");
  EXPECT_EQ(job.bundleProgram, "Contents/MacOS/VesprinServerSupervisor");
  EXPECT_TRUE(job.runAtLoad);
  EXPECT_EQ(job.keepAlive, KeepAlive::Always);
  EXPECT_EQ(job.throttleInterval, 10);
  EXPECT_EQ(job.umask, 022);
  const auto line = programLine(job, std::string("/Applications/Vesprin Server.app"));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->path, "/Applications/Vesprin Server.app/Contents/MacOS/VesprinServerSupervisor");
  EXPECT_EQ(line->argv, std::vector<std::string>{line->path});
  // Outside a bundle there is nothing to resolve BundleProgram against.
  EXPECT_FALSE(programLine(job, std::nullopt));
}

TEST(PlistTest, DecodesTheOtherKeys) {
  const auto result = decodeJobPlist(plist(
      "<key>Label</key><string>com.example.queue</string>"
      "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>true</string></array>"
      "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>"
      "<key>ThrottleInterval</key><integer> 1 </integer>"
      "<key>ExitTimeOut</key><integer>3</integer>"
      "<key>StandardOutPath</key><string>/tmp/out</string>"
      "<key>StandardErrorPath</key><string>/tmp/err</string>"
      "<key>WorkingDirectory</key><string>/tmp</string>"
      "<key>EnvironmentVariables</key><dict><key>A</key><string>1</string><key>B</key><string></string></dict>"
      "<key>Umask</key><string>077</string>"
      "<key>QueueDirectories</key><array><string>/private/var/run/q</string></array>"
      "<key>Label</key><string>com.example.later</string>"));
  ASSERT_TRUE(result) << result.error();
  const auto& job = *result;
  EXPECT_EQ(job.label, "com.example.later");  // a repeated key: the later value wins
  EXPECT_EQ(job.keepAlive, KeepAlive::AfterFailure);
  EXPECT_EQ(job.throttleInterval, 1);
  EXPECT_EQ(job.exitTimeOut, 3);
  EXPECT_EQ(job.standardOutPath, "/tmp/out");
  EXPECT_EQ(job.standardErrorPath, "/tmp/err");
  EXPECT_EQ(job.workingDirectory, "/tmp");
  EXPECT_EQ(job.environmentVariables, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(job.umask, 077);
  EXPECT_EQ(job.queueDirectories, std::vector<std::string>{"/private/var/run/q"});
  const auto line = programLine(job, std::nullopt);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->path, "/bin/sh");
  EXPECT_EQ(line->argv, (std::vector<std::string>{"/bin/sh", "-c", "true"}));

  const auto withProgram = decodeJobPlist(plist(
      "<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string>"
      "<key>ProgramArguments</key><array><string>true-name</string></array>"
      "<key>KeepAlive</key><dict><key>SuccessfulExit</key><true/></dict><key>Umask</key><integer>18</integer>"));
  ASSERT_TRUE(withProgram) << withProgram.error();
  EXPECT_EQ(withProgram->keepAlive, KeepAlive::AfterSuccess);
  EXPECT_EQ(withProgram->umask, 022);
  const auto programLineWithName = programLine(*withProgram, std::nullopt);
  EXPECT_EQ(programLineWithName->path, "/bin/true");
  EXPECT_EQ(programLineWithName->argv, std::vector<std::string>{"true-name"});
}

TEST(PlistTest, RefusesBrokenDefinitions) {
  static const struct {
    std::string xml;
    const char* error;
  } cases[] = {
      {"not xml at all <", "not a property list"},
      {"<dict><key>Label</key><string>x</string></dict>", "no <plist>"},
      {"<plist version=\"1.0\"></plist>", "empty"},
      {"<plist><string>a</string><string>b</string></plist>", "more than one"},
      {"<plist><array/></plist>", "no dictionary"},
      {plist("<key>Label</key>"), "has no value"},
      {plist("<string>x</string>"), "where a <key> belongs"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>X</key><integer>1x</integer>"), "no decimal number"},
      {plist("<key>Label</key><string>l</string><key>X</key><bogus/>"), "no property list value"},
      {plist("<key>Program</key><string>/bin/true</string>"), "no Label"},
      {plist("<key>Label</key><string></string><key>Program</key><string>/bin/true</string>"), "no Label"},
      {plist("<key>Label</key><string>a/b</string><key>Program</key><string>/bin/true</string>"), "\"/\""},
      {plist("<key>Label</key><integer>1</integer>"), "Label is no string"},
      {plist("<key>Label</key><string>l</string>"), "names no program"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>bin/true</string>"), "Program is no absolute"},
      {plist("<key>Label</key><string>l</string><key>BundleProgram</key><string>../../bin/sh</string>"), "inside the bundle"},
      {plist("<key>Label</key><string>l</string><key>BundleProgram</key><string>Contents/../../x</string>"), "inside the bundle"},
      {plist("<key>Label</key><string>l</string><key>BundleProgram</key><string>/bin/sh</string>"), "inside the bundle"},
      {plist("<key>Label</key><string>l</string><key>ProgramArguments</key><array><string>sh</string></array>"), "ProgramArguments[0]"},
      {plist("<key>Label</key><string>l</string><key>ProgramArguments</key><array><integer>1</integer></array>"), "array of strings"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>RunAtLoad</key><string>yes</string>"), "RunAtLoad"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>KeepAlive</key><integer>1</integer>"), "KeepAlive"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>KeepAlive</key><dict><key>SuccessfulExit</key><string>no</string></dict>"), "SuccessfulExit"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>ThrottleInterval</key><integer>-1</integer>"), "ThrottleInterval"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>ThrottleInterval</key><string>5</string>"), "ThrottleInterval"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>StandardOutPath</key><string>out.log</string>"), "absolute"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>EnvironmentVariables</key><dict><key>A</key><integer>1</integer></dict>"), "EnvironmentVariables holds a value"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>EnvironmentVariables</key><dict><key>A=B</key><string>1</string></dict>"), "has \"=\""},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>Umask</key><string>9</string>"), "Umask"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>Umask</key><integer>512</integer>"), "Umask"},
      {plist("<key>Label</key><string>l</string><key>Program</key><string>/bin/true</string><key>QueueDirectories</key><array><string>q</string></array>"), "QueueDirectories"},
  };
  for (const auto& c : cases) {
    const auto result = decodeJobPlist(c.xml);
    ASSERT_FALSE(result) << c.xml;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.xml << " gave: " << result.error();
  }
}

// A plist may be a file the requester could not read (a link to it): what is wrong with it is
// said without a word of it.
TEST(PlistTest, RefusalsNeverQuoteTheFile) {
  static const char* const secrets[] = {
      "<plist><dict><key>Label</key><integer>hunter2</integer></dict></plist>",
      "<plist><dict><key>Label</key><real>hunter2</real></dict></plist>",
      "<plist><dict><hunter2/></dict></plist>",
      "<plist><dict><key>hunter2</key></dict></plist>",
      "<plist><hunter2/></plist>",
      "<plist><dict><key>Label</key><string>l</string><key>Program</key><string>/bin/true</string>"
      "<key>EnvironmentVariables</key><dict><key>hunter2</key><integer>1</integer></dict></dict></plist>",
      "<plist><dict><key>Label</key><string>l</string><key>Program</key><string>/bin/true</string>"
      "<key>EnvironmentVariables</key><dict><key>hunter2=</key><string>1</string></dict></dict></plist>",
      "root:hunter2:0:0::/root:/bin/sh\n",
      "<hunter2>",
  };
  for (const char* text : secrets) {
    const auto result = decodeJobPlist(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().find("hunter2"), std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace macsim::launchd
