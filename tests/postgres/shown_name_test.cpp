// shown_name_test.cpp - server file names as messages show them: never
// with a password (rm_shown_name, rmadmin.h).
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "rm_test_support.h"
#include "rmadmin.h"

namespace recfile {
namespace test {
namespace {

std::string Shown(const std::string& name) {
  char shown[512];
  const size_t length = rm_shown_name(name.c_str(), shown, sizeof shown);
  EXPECT_EQ(length, std::string(shown).size());
  return shown;
}

TEST(ShownName, PasswordsAreHiddenAndTheRestIsKept) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      // Nothing to hide.
      {"pg:customer", "pg:customer"},
      {"customer.dat", "customer.dat"},
      {"postgresql://db.example/shop?file=customer", "postgresql://db.example/shop?file=customer"},
      {"postgresql://ann@db.example:5433/shop?file=c&sslmode=require",
       "postgresql://ann@db.example:5433/shop?file=c&sslmode=require"},
      {"postgresql://db.example:5433,db2:5433/shop?file=c",
       "postgresql://db.example:5433,db2:5433/shop?file=c"},
      {"postgresql:///shop?host=/run/pg&file=c", "postgresql:///shop?host=/run/pg&file=c"},
      {"host=h dbname=d user=ann", "host=h dbname=d user=ann"},
      {"pg:my_password_file", "pg:my_password_file"},
      // The user information's password.
      {"postgresql://ann:secret@db.example/shop?file=c",
       "postgresql://ann:***@db.example/shop?file=c"},
      {"postgres://ann:s%40cr%3Aet@h1:5432,h2:5432/shop?file=c",
       "postgres://ann:***@h1:5432,h2:5432/shop?file=c"},
      {"postgresql://ann:p@ss@db.example/shop?file=c",
       "postgresql://ann:***@db.example/shop?file=c"},
      {"postgresql://ann:secret@db.example?file=c", "postgresql://ann:***@db.example?file=c"},
      {"postgresql://:secret@db.example/shop?file=c", "postgresql://:***@db.example/shop?file=c"},
      // Password parameters, however the key is spelled.
      {"postgresql://h/shop?file=c&password=secret&sslmode=require",
       "postgresql://h/shop?file=c&password=***&sslmode=require"},
      {"postgresql://h/shop?PassWord=secret&file=c", "postgresql://h/shop?PassWord=***&file=c"},
      {"postgresql://h/shop?pass%77ord=secret&file=c", "postgresql://h/shop?pass%77ord=***&file=c"},
      {"postgresql://h/shop?file=c&sslpassword=keypw",
       "postgresql://h/shop?file=c&sslpassword=***"},
      {"postgresql://ann:one@h/shop?password=two&file=c",
       "postgresql://ann:***@h/shop?password=***&file=c"},
      // key=value connection strings: plain, spaced, quoted, escaped.
      {"host=h password=secret dbname=d", "host=h password=*** dbname=d"},
      {"host=h password = secret", "host=h password = ***"},
      {"password='two words' host=h", "password=*** host=h"},
      {"password='it\\'s' host=h", "password=*** host=h"},
      {"host=h PASSWORD=secret sslpassword=keypw", "host=h PASSWORD=*** sslpassword=***"},
      {"host=h mypassword=visible", "host=h mypassword=visible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(c.name), c.shown);
  }
}

TEST(ShownName, ABufferTooSmallIsFilledAsFarAsItGoes) {
  const std::string name = "postgresql://ann:secret@h/shop?file=c";
  char small[20];
  EXPECT_EQ(rm_shown_name(name.c_str(), small, sizeof small),
            std::string("postgresql://ann:***@h/shop?file=c").size());
  EXPECT_STREQ(small, "postgresql://ann:**");
  EXPECT_EQ(rm_shown_name(name.c_str(), nullptr, 0), 34u);
  EXPECT_EQ(rm_shown_name(nullptr, small, sizeof small), 0u);
  EXPECT_STREQ(small, "");
}

// Reads what a call printed on the standard output and error.
class Printed {
 public:
  Printed() {
    std::fflush(stdout);
    std::fflush(stderr);
    path_ = TempDir().path() + ".printed";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    out_ = ::dup(1);
    err_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string Text() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(path_.c_str());
    return text.str();
  }

 private:
  std::string path_;
  int out_ = -1, err_ = -1;
};

// An open whose server refuses the password, or that reaches no server,
// fails without printing anything of the name, and its status text names
// no password either.
TEST(ShownName, AFailedOpenNeverPrintsItsPassword) {
  std::string port = "1";  // nothing listens there
  if (!TestClusterBase().empty()) {
    std::ifstream in(TestClusterBase() + "/port");
    in >> port;
  }
  const std::string name = "postgresql://recfile:WrongSecret42@127.0.0.1:" + port +
                           "/postgres?sslmode=require&password=AlsoSecret43&file=nothing";
  Printed printed;
  Caller c;
  const int status = c.Open(name);
  const int created = CreateFile(name, PeopleLayout());
  rm_check_report report;
  const int checked = rm_check_file(name.c_str(), &report);
  const std::string text = printed.Text();
  EXPECT_NE(status, RM_OK);
  EXPECT_NE(created, RM_OK);
  EXPECT_NE(checked, RM_OK);
  EXPECT_EQ(text.find("Secret4"), std::string::npos) << text;
  EXPECT_EQ(Shown(name).find("Secret4"), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace recfile
