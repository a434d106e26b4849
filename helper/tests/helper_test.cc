// Whole runs of the helper over a temporary root: a queue directory, a status file location, a
// probe file and a fake dscl that answers from a table and logs every call.
#include "helper/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "foundation/json.h"
#include "foundation/process.h"
#include "foundation/testing/testing.h"

namespace {

namespace fs = std::filesystem;

constexpr std::time_t fixedTime = 1767225600;  // 2026-01-01T00:00:00Z
const std::string userId = "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b";

struct Reply {
  std::string arguments;  // joined with single spaces
  std::string output;
  std::string error;
  int status = 0;
};

using vesprin_testing::readFile;
using vesprin_testing::writeFile;

// The content of `path`, absent when there is no file.
std::optional<std::string> contentOf(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  return readFile(path);
}

mode_t modeOf(const std::string& path) { return vesprin_testing::lstatOf(path).st_mode & 07777; }

std::string request(const std::string& id, const std::string& record) {
  return R"({"id":")" + id + R"(","op":"delete","record":")" + record + R"("})";
}

class HelperRun : public vesprin_testing::RootTest {
 protected:
  std::string whyRoot() const override { return "the queue trusts only root-owned files"; }
  void SetUp() override {
    RootTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(temporary_.path().empty());
    root_ = temporary_.path();
    fs::create_directories(root_ + "/app");
    fs::create_directories(root_ + "/bin");
    ASSERT_EQ(::mkdir(queue().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(queue().c_str(), 0700), 0);
    writeFile(root_ + "/TCC.db", "probe");
    fs::create_symlink(FAKE_DSCL_PATH, dscl());
    setDscl({});
  }
  std::string dscl() const { return root_ + "/bin/dscl"; }
  std::string queue() const { return root_ + "/queue"; }
  std::string statusFile() const { return root_ + "/app/helper-status.json"; }
  std::string resultFile(const std::string& id) const { return queue() + "/res-" + id + ".json"; }

  helper::Context context() const {
    helper::Context c;
    c.appDirectory = root_ + "/app";
    c.statusFile = statusFile();
    c.queueDirectory = queue();
    c.protectedProbe = root_ + "/TCC.db";
    c.dscl = dscl();
    c.clock = [] { return fixedTime; };
    c.realUserId = 0;
    return c;
  }

  // The fake dscl (helper/tests/fake_dscl.cc) answers from `replies`; with `queueOnDelete`
  // every deletion queues one more request. Its call log starts empty.
  void setDscl(const std::vector<Reply>& replies, bool queueOnDelete = false) {
    foundation::Json table = {{"replies", foundation::Json::array()}};
    for (const auto& r : replies)
      table["replies"].push_back(
          {{"arguments", r.arguments}, {"output", r.output}, {"error", r.error}, {"status", r.status}});
    if (queueOnDelete) table["queueOnDelete"] = queue();
    writeFile(dscl() + ".replies", table.dump());
    fs::remove(dscl() + ".log");
  }

  std::vector<std::string> dsclCalls() const {
    std::vector<std::string> calls;
    std::ifstream in(dscl() + ".log");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  void put(const std::string& name, const std::string& content) {
    writeFile(queue() + "/" + name, content, 0600);
  }

  std::set<std::string> queueEntries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(queue())) names.insert(e.path().filename().string());
    return names;
  }

  vesprin_testing::TempDir temporary_{"helper-test"};
  std::string root_;
};

const std::vector<Reply> sessionUser1234 = {
    {". -read /Users/_vesprin_s1234 UniqueID", "UniqueID: 1234\n", "", 0},
    {". -read /Users/_vesprin_s1234 RealName", "RealName:\n Vesprin session 1234\n", "", 0},
    {". -delete /Users/_vesprin_s1234", "", "", 0},
};

TEST_F(HelperRun, NotRootPrintsTheMessageAndTouchesNothing) {
  put("req-a.json", request(userId, "/Users/_vesprin_s1234"));
  auto c = context();
  c.realUserId = 501;
  std::ostringstream errors;
  c.errors = &errors;
  EXPECT_EQ(helper::runHelper(c), 1);
  EXPECT_EQ(errors.str(), "Vesprin Server Helper runs as root from launchd.\n");
  EXPECT_FALSE(fs::exists(statusFile()));
  EXPECT_EQ(queueEntries(), std::set<std::string>{"req-a.json"});
  EXPECT_TRUE(dsclCalls().empty());
}

TEST_F(HelperRun, NotRootWithNobodyReadingStandardErrorStillEndsWithStatusOne) {
  auto c = context();
  c.realUserId = 501;
  const pid_t pid = ::fork();
  if (pid == 0) {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(90);
    ::close(ends[0]);
    ::dup2(ends[1], STDERR_FILENO);
    ::_exit(helper::runHelper(c));
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_EQ(foundation::decodeWaitStatus(raw), 1);
}

TEST_F(HelperRun, StatusFileRecordsTheProbeWithExactBytesAndMode) {
  writeFile(statusFile(), "stale");
  ::chmod(statusFile().c_str(), 0600);
  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_EQ(contentOf(statusFile()), "{\"checkedAt\":\"2026-01-01T00:00:00Z\",\"fullDiskAccess\":true}\n");
  EXPECT_EQ(modeOf(statusFile()), 0644u);

  fs::remove(root_ + "/TCC.db");
  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_EQ(contentOf(statusFile()), "{\"checkedAt\":\"2026-01-01T00:00:00Z\",\"fullDiskAccess\":false}\n");
  EXPECT_EQ(queueEntries(), std::set<std::string>{});
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/app"), fs::directory_iterator()), 1);
}

TEST_F(HelperRun, MissingAppDirectoryIsNotCreatedButTheQueueIsServed) {
  fs::remove_all(root_ + "/app");
  setDscl(sessionUser1234);
  put("req-a.json", request(userId, "/Users/_vesprin_s1234"));
  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_FALSE(fs::exists(root_ + "/app"));
  EXPECT_EQ(contentOf(resultFile(userId)), "{\"ok\":true}\n");
}

TEST_F(HelperRun, RemovalOutcomesBecomeResultFiles) {
  const std::string fdaError = "<dscl_cmd> DS Error: -14120 (eDSPermissionError)\n";
  const struct {
    const char* name;
    std::string record;
    std::vector<Reply> replies;
    const char* result;
    std::vector<std::string> calls;
  } cases[] = {
      {"session user deleted", "/Users/_vesprin_s1234", sessionUser1234, R"({"ok":true})",
       {". -read /Users/_vesprin_s1234 UniqueID", ". -read /Users/_vesprin_s1234 RealName",
        ". -delete /Users/_vesprin_s1234"}},
      {"session group deleted without a name check", "/Groups/_vesprin_s5000",
       {{". -read /Groups/_vesprin_s5000 PrimaryGroupID", "PrimaryGroupID: 5000\n", "", 0},
        {". -delete /Groups/_vesprin_s5000", "", "", 0}},
       R"({"ok":true})",
       {". -read /Groups/_vesprin_s5000 PrimaryGroupID", ". -delete /Groups/_vesprin_s5000"}},
      {"missing record is success without a delete", "/Users/_vesprin_s1234", {}, R"({"ok":true})",
       {". -read /Users/_vesprin_s1234 UniqueID"}},
      {"not a session path", "/Users/alice", sessionUser1234,
       R"({"error":"invalid_record","ok":false})", {}},
      {"wrong number", "/Users/_vesprin_s1234",
       {{". -read /Users/_vesprin_s1234 UniqueID", "UniqueID: 501\n", "", 0}},
       R"({"error":"id_mismatch","ok":false})", {". -read /Users/_vesprin_s1234 UniqueID"}},
      {"someone else's account", "/Users/_vesprin_s1234",
       {sessionUser1234[0], {". -read /Users/_vesprin_s1234 RealName", "RealName: Alice\n", "", 0},
        sessionUser1234[2]},
       R"({"error":"not_a_session_user","ok":false})",
       {". -read /Users/_vesprin_s1234 UniqueID", ". -read /Users/_vesprin_s1234 RealName"}},
      {"deletion refused for lack of access", "/Users/_vesprin_s1234",
       {sessionUser1234[0], sessionUser1234[1], {". -delete /Users/_vesprin_s1234", "", fdaError, 40}},
       R"({"error":"full_disk_access_required","ok":false})",
       {". -read /Users/_vesprin_s1234 UniqueID", ". -read /Users/_vesprin_s1234 RealName",
        ". -delete /Users/_vesprin_s1234"}},
      {"deletion failing otherwise", "/Users/_vesprin_s1234",
       {sessionUser1234[0], sessionUser1234[1],
        {". -delete /Users/_vesprin_s1234", "", "DS Error: -14009 (eDSUnknownNodeName)\n", 40}},
       R"({"error":"delete_failed","ok":false})",
       {". -read /Users/_vesprin_s1234 UniqueID", ". -read /Users/_vesprin_s1234 RealName",
        ". -delete /Users/_vesprin_s1234"}},
      {"-14120 only on standard output", "/Users/_vesprin_s1234",
       {sessionUser1234[0], sessionUser1234[1], {". -delete /Users/_vesprin_s1234", fdaError, "", 40}},
       R"({"error":"delete_failed","ok":false})",
       {". -read /Users/_vesprin_s1234 UniqueID", ". -read /Users/_vesprin_s1234 RealName",
        ". -delete /Users/_vesprin_s1234"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setDscl(c.replies);
    fs::remove(resultFile(userId));
    put("req-1.json", request(userId, c.record));
    EXPECT_EQ(helper::runHelper(context()), 0);
    EXPECT_EQ(contentOf(resultFile(userId)), std::string(c.result) + "\n");
    EXPECT_EQ(modeOf(resultFile(userId)), 0600u);
    EXPECT_EQ(dsclCalls(), c.calls);
    EXPECT_EQ(queueEntries(), std::set<std::string>{"res-" + userId + ".json"});
  }
}

TEST_F(HelperRun, DsclThatCannotStartIsAFailureNotSuccess) {
  put("req-1.json", request(userId, "/Users/_vesprin_s1234"));
  auto c = context();
  c.dscl = root_ + "/bin/no-such-dscl";
  EXPECT_EQ(helper::runHelper(c), 0);
  EXPECT_EQ(contentOf(resultFile(userId)), "{\"error\":\"delete_failed\",\"ok\":false}\n");
}

TEST_F(HelperRun, RequestsAreHandledInNameOrderAndOnlyRequestNamesCount) {
  // Same id: the later request's result replaces the earlier one.
  setDscl({sessionUser1234[0], sessionUser1234[1], sessionUser1234[2],
           {". -read /Users/_vesprin_s5678 UniqueID", "UniqueID: 9\n", "", 0}});
  put("req-b.json", request(userId, "/Users/_vesprin_s1234"));
  put("req-a.json", request(userId, "/Users/_vesprin_s5678"));
  const std::string others[] = {"req-1.json.812.tmp", "res-" + userId + ".json.99.tmp", "request.json",
                                "req-x.jsonx", "xreq-1.json"};
  for (const auto& name : others) put(name, request(userId, "/Users/_vesprin_s1234"));
  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_EQ(dsclCalls(), (std::vector<std::string>{
                             ". -read /Users/_vesprin_s5678 UniqueID", ". -read /Users/_vesprin_s1234 UniqueID",
                             ". -read /Users/_vesprin_s1234 RealName", ". -delete /Users/_vesprin_s1234"}));
  EXPECT_EQ(contentOf(resultFile(userId)), "{\"ok\":true}\n");
  std::set<std::string> expected(std::begin(others), std::end(others));
  expected.insert("res-" + userId + ".json");
  EXPECT_EQ(queueEntries(), expected);
}

TEST_F(HelperRun, UntrustedEntriesAreDeletedUnread) {
  setDscl(sessionUser1234);
  // A link to a root-owned request, a request owned by someone else, and a FIFO nobody writes.
  const std::string target = root_ + "/elsewhere.json";
  writeFile(target, request(userId, "/Users/_vesprin_s1234"));
  ASSERT_EQ(::symlink(target.c_str(), (queue() + "/req-1.json").c_str()), 0);
  put("req-2.json", request(userId, "/Users/_vesprin_s1234"));
  ASSERT_EQ(::chown((queue() + "/req-2.json").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::mkfifo((queue() + "/req-3.json").c_str(), 0600), 0);

  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_TRUE(queueEntries().empty());
  EXPECT_TRUE(dsclCalls().empty());
  EXPECT_EQ(contentOf(target), request(userId, "/Users/_vesprin_s1234"));
}

TEST_F(HelperRun, AnEntryThatCannotBeUnlinkedEndsTheRunAfterFiftyPasses) {
  ASSERT_EQ(::mkdir((queue() + "/req-x.json").c_str(), 0700), 0);
  put("req-a.json", request(userId, "/Users/_vesprin_s1234"));
  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_EQ(queueEntries(), (std::set<std::string>{"req-x.json", "res-" + userId + ".json"}));
}

TEST_F(HelperRun, RequestsArrivingDuringAPassWaitForTheNextAndPassesStopAtFifty) {
  // Each deletion queues one more request, which only the next pass can see.
  setDscl({{". -read /Groups/_vesprin_s5000 PrimaryGroupID", "PrimaryGroupID: 5000\n", "", 0},
           {". -delete /Groups/_vesprin_s5000", "", "", 0}},
          /*queueOnDelete=*/true);
  put("req-0.json", request(userId, "/Groups/_vesprin_s5000"));
  EXPECT_EQ(helper::runHelper(context()), 0);
  std::size_t results = 0, requests = 0;
  for (const auto& name : queueEntries()) (name.starts_with("res-") ? results : requests)++;
  EXPECT_EQ(results, 50u);
  EXPECT_EQ(requests, 1u);
}

TEST_F(HelperRun, UntrustedQueueDirectoryLeavesRequestsInPlace) {
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool link;
  } cases[] = {
      {"open to others", 0755, 0, false},  {"open to group", 0710, 0, false},
      {"others may write", 0702, 0, false}, {"not root's", 0700, 1234, false},
      {"a link to a good directory", 0700, 0, true},
  };
  setDscl(sessionUser1234);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(queue());
    const std::string real = c.link ? root_ + "/real-queue" : queue();
    fs::remove_all(real);
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(real.c_str(), c.owner, 0), 0);
    if (c.link) {
      ASSERT_EQ(::symlink(real.c_str(), queue().c_str()), 0);
    }
    put("req-a.json", request(userId, "/Users/_vesprin_s1234"));
    fs::remove(statusFile());

    EXPECT_EQ(helper::runHelper(context()), 0);
    EXPECT_TRUE(fs::exists(statusFile()));
    EXPECT_EQ(queueEntries(), std::set<std::string>{"req-a.json"});
    EXPECT_TRUE(dsclCalls().empty());
  }
  fs::remove_all(queue());
  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(HelperRun, MalformedAndIncompleteRequestsAreDeletedWithoutAResult) {
  setDscl(sessionUser1234);
  const std::string id35 = userId.substr(1);
  const std::string bodies[] = {
      "",
      "not json",
      "[]",
      "\"" + userId + "\"",
      R"({"id":")" + userId + R"(","op":"delete"})",
      R"({"id":")" + userId + R"(","record":"/Users/_vesprin_s1234"})",
      R"({"op":"delete","record":"/Users/_vesprin_s1234"})",
      R"({"id":")" + userId + R"(","op":"remove","record":"/Users/_vesprin_s1234"})",
      R"({"id":")" + userId + R"(","op":"Delete","record":"/Users/_vesprin_s1234"})",
      R"({"id":")" + id35 + R"(","op":"delete","record":"/Users/_vesprin_s1234"})",
      R"({"id":")" + userId + R"(0","op":"delete","record":"/Users/_vesprin_s1234"})",
      R"({"id":")" + id35 + R"(g","op":"delete","record":"/Users/_vesprin_s1234"})",
      R"({"id":")" + id35 + R"(/","op":"delete","record":"/Users/_vesprin_s1234"})",
      R"({"id":")" + userId + R"(","op":"delete","record":1234})",
      R"({"id":")" + userId + R"(","op":"delete","record":["/Users/_vesprin_s1234"]})",
      R"({"id":")" + userId + R"(","op":"delete","record":"/Users/_vesprin_s1234","id":7})",
      request(userId, "/Users/_vesprin_s1234") + " {}",
      request(userId, "/Users/_vesprin_s1234").substr(10),
  };
  int n = 0;
  for (const auto& body : bodies) put("req-" + std::to_string(n++) + ".json", body);
  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_TRUE(queueEntries().empty());
  EXPECT_TRUE(dsclCalls().empty());
}

TEST_F(HelperRun, RequestSizeIsBoundedGenerously) {
  setDscl(sessionUser1234);
  // Extra keys, even large or nested ones, are ignored; the last "record" counts.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  put("req-a.json", R"({"pad":")" + std::string(8 << 20, 'x') + R"(","deep":)" + nested + R"(,"id":")" +
                        userId + R"(","op":"delete","record":"/Users/alice","record":"/Users/_vesprin_s1234"})");
  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_EQ(contentOf(resultFile(userId)), "{\"ok\":true}\n");
  EXPECT_EQ(dsclCalls().size(), 3u);

  // Beyond the limit the file counts as unreadable: deleted, no result.
  const std::string other = "11111111-2222-3333-4444-555555555555";
  std::string big = request(other, "/Users/_vesprin_s1234");
  big.resize(helper::maxRequestSize + 1, ' ');
  put("req-b.json", big);
  setDscl(sessionUser1234);
  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_FALSE(fs::exists(resultFile(other)));
  EXPECT_EQ(queueEntries(), std::set<std::string>{"res-" + userId + ".json"});
  EXPECT_TRUE(dsclCalls().empty());
}

TEST_F(HelperRun, UnwritableResultStillDeletesTheRequest) {
  setDscl(sessionUser1234);
  ASSERT_EQ(::mkdir(resultFile(userId).c_str(), 0700), 0);
  fs::create_directory(resultFile(userId) + "/keep");
  put("req-a.json", request(userId, "/Users/_vesprin_s1234"));
  EXPECT_EQ(helper::runHelper(context()), 0);
  EXPECT_EQ(queueEntries(), std::set<std::string>{"res-" + userId + ".json"});
  EXPECT_EQ(dsclCalls().size(), 3u);
}

TEST(HelperBinary, RefusesToRunWithoutRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  const auto r = foundation::runProcess("/usr/bin/setpriv",
                                        {"--reuid=65534", "--regid=65534", "--clear-groups", HELPER_BINARY},
                                        foundation::daemonEnvironment(), foundation::OutputCapture::Separate);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error, "Vesprin Server Helper runs as root from launchd.\n");
  EXPECT_EQ(r.output, "");
}

TEST(DecodeRequest, KeepsIdAndRecord) {
  const auto r = helper::decodeRequest(R"({"op":"delete","extra":{"id":"x"},"record":"/Groups/_vesprin_s5000","id":")" +
                                       userId + R"("})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, userId);
  EXPECT_EQ(r->record, "/Groups/_vesprin_s5000");
  // Any 36 hexadecimal digits and hyphens in any position form an id.
  EXPECT_TRUE(helper::decodeRequest(request(std::string(36, '-'), "x")));
  EXPECT_TRUE(helper::decodeRequest(request("ABCDEFabcdef0123456789------------00", "x")));
}

}  // namespace
