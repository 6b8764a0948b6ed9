// companion_files_test.cpp - another user sharing a folder cannot make the
// owner's open write into a file of their choosing through the lock file,
// nor hand the owner a lock file of their own; users sharing a file
// through their group still open it, whoever made the lock file.
//
// The folder is sticky and writable by everyone, as /tmp is. The test
// runs as root and acts as other users in children; with the kernel's
// fs.protected_symlinks set, root would not follow the planted links
// anyway, so the cases pass in either setting only through the engine's
// own check.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "processes.h"
#include "temp_dir.h"
#include "test_records.h"

namespace recfile::reliability {
namespace {

constexpr int kChildTimeoutMs = 30000;
constexpr uid_t kNobody = 65534;
// Users and a group no account needs to exist for: the kernel takes ids.
constexpr uid_t kUserA = 65531;
constexpr uid_t kUserC = 65532;
constexpr gid_t kSharedGroup = 65530;

struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};
const User kOther{kNobody, kNobody, {}};

// Runs `body` in a child as `user`; its answer, or 199 when the switch
// failed.
int AsUser(const User& user, const std::function<int()>& body) {
  const ChildEnd end = RunInChild(
      [&]() -> int {
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
            ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0) {
          return 199;
        }
        return body();
      },
      kChildTimeoutMs);
  return end.kind == ChildEnd::kExited ? end.code : 198;
}

int16_t OpenAndClose(const std::string& path, int16_t mode) {
  OpenFile file;
  const int16_t status = file.Open(path, mode);
  if (status == RM_OK) file.Close();
  return status;
}

class CompanionFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    shared_ = dir_.File("shared");
    ASSERT_EQ(::mkdir(shared_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    secret_ = dir_.File("secret.txt");
    ASSERT_TRUE(WriteFileBytes(secret_, kSecret));
  }

  std::string Shared(const std::string& name) const { return shared_ + "/" + name; }

  void ExpectSecretUntouched() const {
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(secret_, &bytes));
    EXPECT_TRUE(bytes == kSecret) << "the owner's file was written through the lock file";
  }

  const std::string kSecret = "the owner's own words\n";
  TempDir dir_;
  std::string shared_;
  std::string secret_;
};

// The loss: a link planted at NAME-lock before the owner creates
// and opens NAME. A link to a missing file must not make it either.
TEST_F(CompanionFilesTest, LinkPlantedAtTheLockFileIsRefused) {
  const std::string missing = dir_.File("made-by-the-open");
  for (const std::string& target : {secret_, missing}) {
    for (const int mode : {RM_MODE_NORMAL, RM_MODE_READONLY, RM_MODE_EXCLUSIVE}) {
      SCOPED_TRACE("link to " + target + ", mode " + std::to_string(mode));
      const std::string data = Shared("rep.dat");
      ::unlink(data.c_str());
      ::unlink((data + "-lock").c_str());
      ASSERT_EQ(AsUser(kOther, [&] { return ::symlink(target.c_str(), (data + "-lock").c_str()); }),
                0);
      ASSERT_EQ(CreateTestFile(data, 0), RM_OK);
      EXPECT_EQ(OpenAndClose(data, static_cast<int16_t>(mode)), RM_ACCESS_DENIED);
      ExpectSecretUntouched();
      struct stat st;
      EXPECT_NE(::stat(missing.c_str(), &st), 0) << "the open made the link's target";
      ASSERT_EQ(::lstat((data + "-lock").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
  }
}

// A lock file the other user made in place, who cannot write the data
// file: a lock table of theirs, or something that is not a file at all.
TEST_F(CompanionFilesTest, LockFileOfAUserWhoCannotWriteTheFileIsRefused) {
  struct Plant {
    const char* what;
    std::function<int(const std::string&)> make;
  };
  const std::vector<Plant> plants = {
      {"a file open to all",
       [](const std::string& lock) {
         const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         const bool written = fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::fchmod(fd, 0666) == 0;
         if (fd >= 0) ::close(fd);
         return written ? 0 : 1;
       }},
      {"a FIFO", [](const std::string& lock) { return ::mkfifo(lock.c_str(), 0666); }},
  };
  const std::string data = Shared("rep.dat");
  ASSERT_EQ(CreateTestFile(data, 0), RM_OK);
  ASSERT_EQ(::chmod(data.c_str(), 0644), 0);
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    ::unlink((data + "-lock").c_str());
    ASSERT_EQ(AsUser(kOther, [&] { return plant.make(data + "-lock"); }), 0);
    EXPECT_EQ(OpenAndClose(data, RM_MODE_NORMAL), RM_ACCESS_DENIED);
    EXPECT_EQ(OpenAndClose(data, RM_MODE_READONLY), RM_ACCESS_DENIED);
  }
  std::string bytes;
  ::unlink((data + "-lock").c_str());
  ASSERT_EQ(AsUser(kOther, [&] { return plants[0].make(data + "-lock"); }), 0);
  EXPECT_EQ(OpenAndClose(data, RM_MODE_NORMAL), RM_ACCESS_DENIED);
  ASSERT_TRUE(ReadFileBytes(data + "-lock", &bytes));
  EXPECT_EQ(bytes, "theirs") << "the refused lock file was written";
}

// Users A and nobody share a file through their group (A owns it, 0660):
// the lock file nobody's first open made serves A too, in the shared
// folder and in a project folder handing out the group (set-group-ID). A
// lock file made by a user outside the group is refused, also when a
// set-group-ID folder everyone may write gave it the group.
TEST_F(CompanionFilesTest, GroupSharingWorksAndOutsidersLockFilesAreRefused) {
  const User a{kUserA, kUserA, {kSharedGroup}};
  const User b{kNobody, kNobody, {kSharedGroup}};
  const User c{kUserC, kUserC, {}};
  struct Folder {
    std::string path;
    mode_t mode;
    bool members_only;  // only the group's members make files there
  };
  const std::vector<Folder> folders = {{shared_, 01777, false},
                                       {Shared("project"), 02775, true},
                                       {Shared("open-project"), 03777, false}};
  for (const Folder& folder : folders) {
    SCOPED_TRACE(folder.path);
    if (folder.path != shared_) {
      ASSERT_EQ(::mkdir(folder.path.c_str(), 0755), 0);
      ASSERT_EQ(::chown(folder.path.c_str(), 0, kSharedGroup), 0);
      ASSERT_EQ(::chmod(folder.path.c_str(), folder.mode), 0);
    }
    const std::string data = folder.path + "/team.dat";
    const std::string lock = data + "-lock";
    ASSERT_EQ(CreateTestFile(data, 0), RM_OK);
    ASSERT_EQ(::chown(data.c_str(), kUserA, kSharedGroup), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0660), 0);
    if (folder.members_only || folder.path == shared_) {
      ASSERT_EQ(AsUser(b, [&] { return OpenAndClose(data, RM_MODE_NORMAL); }), RM_OK);
      struct stat st;
      ASSERT_EQ(::stat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_gid, kSharedGroup);
      EXPECT_EQ(st.st_mode & 0777, 0660u);
      EXPECT_EQ(AsUser(a,
                       [&] {
                         OpenFile file;
                         TestRecord record = MakeRecord(1, 1);
                         int16_t status = file.Open(data);
                         if (status == RM_OK) status = file.Insert(&record);
                         return status;
                       }),
                RM_OK);
      ASSERT_EQ(::unlink(lock.c_str()), 0);
    }
    if (!folder.members_only) {
      ASSERT_EQ(AsUser(c,
                       [&] {
                         const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                         return fd >= 0 && ::fchmod(fd, 0666) == 0 ? 0 : 1;
                       }),
                0);
      EXPECT_EQ(AsUser(a, [&] { return OpenAndClose(data, RM_MODE_NORMAL); }), RM_ACCESS_DENIED);
      ASSERT_EQ(::unlink(lock.c_str()), 0);
    }
    ASSERT_EQ(::unlink(data.c_str()), 0);
  }
}

// The data file's own name as a link: followed when the opener or the
// folder's owner made it, refused when another user planted it in the
// shared folder. A create over a planted link replaces the link and never
// writes into its target.
TEST_F(CompanionFilesTest, DataFileLinksFollowTheProtectedSymlinksRule) {
  const std::string kept = dir_.File("kept.dat");
  ASSERT_EQ(CreateTestFile(kept, 0), RM_OK);
  ASSERT_EQ(::chmod(kept.c_str(), 0666), 0);  // so only the link decides
  const std::string own = Shared("own.dat");
  ASSERT_EQ(::symlink(kept.c_str(), own.c_str()), 0);
  EXPECT_EQ(OpenAndClose(own, RM_MODE_NORMAL), RM_OK);

  const std::string planted = Shared("planted.dat");
  ASSERT_EQ(AsUser(kOther, [&] { return ::symlink(kept.c_str(), planted.c_str()); }), 0);
  EXPECT_EQ(OpenAndClose(planted, RM_MODE_NORMAL), RM_ACCESS_DENIED);
  EXPECT_EQ(AsUser(kOther, [&] { return OpenAndClose(planted, RM_MODE_NORMAL); }), RM_OK);

  const std::string over = Shared("over.dat");
  ASSERT_EQ(AsUser(kOther, [&] { return ::symlink(secret_.c_str(), over.c_str()); }), 0);
  ASSERT_EQ(CreateTestFile(over, 0), RM_OK);
  ExpectSecretUntouched();
  struct stat st;
  ASSERT_EQ(::lstat(over.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(OpenAndClose(over, RM_MODE_NORMAL), RM_OK);
}

}  // namespace
}  // namespace recfile::reliability
