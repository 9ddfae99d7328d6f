// Tests of the live view's kept token: made once with safe modes and reused, replaced on
// request, and never taken from a file or folder someone else could have planted or read.
#include "view/ViewTokenFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// It passes isToken, so a test that plants it must compare against it: the form alone cannot tell
// a fresh token from the planted one.
const std::string kPlanted(64, 'a');  // a well-formed token someone else chose

// Exactly 64 lower-case hex digits. The length check also rules out the empty string, in which the
// search would find nothing wrong.
bool isToken(const std::string& t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// lstat looks at the path itself, so for a link this would be the link's mode and not its
// target's. The mask drops the file type and keeps the permission, set-id and sticky bits.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of its statement, so the text is written before the
// mode changes. Setting the mode with chmod makes it exact whatever the umask is, which matters
// because the expected notes quote it.
void write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// Gives each test a fresh directory of its own. folder_ and path_ are only names at first: a test
// creates them itself or leaves that to keptViewToken.
class ViewTokenFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, since mkdtemp writes the name it chose over the
        // X's.
        char name[] = "/tmp/posctl-token-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        // Two levels below the root, so that making the token's folder also means making a missing
        // parent.
        folder_ = root_ + "/state/posctl";
        path_ = folder_ + "/view-token";
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string root_, folder_, path_;
};

TEST_F(ViewTokenFileTest, IsMadeOnceWithModesOnlyItsUserCanReachAndThenReused) {
    const KeptToken first = keptViewToken(path_, false);
    EXPECT_TRUE(isToken(first.token)) << first.token;
    EXPECT_EQ(first.note, "");
    EXPECT_EQ(modeOf(root_ + "/state"), 0700u);  // a missing folder above is made too
    EXPECT_EQ(modeOf(folder_), 0700u);
    EXPECT_EQ(modeOf(path_), 0600u);
    EXPECT_EQ(contents(path_), first.token + "\n");
    EXPECT_EQ(fs::directory_iterator(folder_)->path().filename(), "view-token")
        << "only the token is left in its folder";

    // A second call with the same arguments finds the file of the first, so the same token has to
    // come back.
    const KeptToken again = keptViewToken(path_, false);
    EXPECT_EQ(again.token, first.token);
    EXPECT_EQ(again.note, "");
}

TEST_F(ViewTokenFileTest, RenewingReplacesTheKeptToken) {
    const std::string old = keptViewToken(path_, false).token;
    const KeptToken renewed = keptViewToken(path_, true);
    EXPECT_TRUE(isToken(renewed.token));
    EXPECT_NE(renewed.token, old);
    EXPECT_EQ(renewed.note, "");
    EXPECT_EQ(modeOf(path_), 0600u);
    // Reads the file again without renewing, which shows that the new token was stored and not
    // just returned.
    EXPECT_EQ(keptViewToken(path_, false).token, renewed.token);
}

TEST_F(ViewTokenFileTest, RenewingReplacesAFileThatWasRefused) {
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
    // The text is a well-formed token, so the mode 0644 is all that stands against the file.
    // Without renewal such a file is refused, as a row of the table below shows.
    write(path_, kPlanted + "\n", 0644);
    const KeptToken renewed = keptViewToken(path_, true);
    EXPECT_EQ(renewed.note, "");
    EXPECT_EQ(modeOf(path_), 0600u);
    EXPECT_EQ(contents(path_), renewed.token + "\n");
}

// What was planted is never used: the run gets a token of its own, one line says why, and the
// planted file is left as it was.
TEST_F(ViewTokenFileTest, RefusesWhatSomeoneElseCouldHavePlantedOrRead) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture the fixture's members and get
        // both paths as arguments.
        void (*plant)(const std::string& folder, const std::string& path);
        // Only a part of the note; the path and the single line are checked separately in the
        // loop.
        const char* why;
    };
    const Case cases[] = {
        {"a symbolic link to a good token",
         [](const std::string& folder, const std::string& path) {
             // The link's target is a good token with mode 0600 in a folder with mode 0700, which
             // leaves the link itself as the only reason to refuse.
             write(folder + "/elsewhere", kPlanted + "\n", 0600);
             fs::create_symlink(folder + "/elsewhere", path);
         },
         "it is a symbolic link"},
        {"a file others may read",
         [](const std::string&, const std::string& path) { write(path, kPlanted + "\n", 0644); },
         "it is open to others (mode 0644)"},
        {"a file its group may read",
         [](const std::string&, const std::string& path) { write(path, kPlanted + "\n", 0640); },
         "it is open to others (mode 0640)"},
        {"a folder in its place",
         [](const std::string&, const std::string& path) { fs::create_directory(path); },
         "it is not a regular file"},
        {"a pipe in its place",
         [](const std::string&, const std::string& path) { ::mkfifo(path.c_str(), 0600); },
         "it is not a regular file"},
        {"a short token",
         [](const std::string&, const std::string& path) {
             // One digit short: 63 instead of 64.
             write(path, kPlanted.substr(1) + "\n", 0600);
         },
         "it does not hold a token"},
        {"capital digits",
         [](const std::string&, const std::string& path) {
             // The right length, but only the lower-case digits count as a token.
             write(path, std::string(64, 'A') + "\n", 0600);
         },
         "it does not hold a token"},
        {"more after the token",
         [](const std::string&, const std::string& path) {
             // The first line alone would pass, so this row fails a reader that stops at the line
             // end.
             write(path, kPlanted + "\nmore\n", 0600);
         },
         "it does not hold a token"},
        {"an empty file",
         [](const std::string&, const std::string& path) { write(path, "", 0600); },
         "it does not hold a token"},
        {"its folder open to others",
         [](const std::string& folder, const std::string& path) {
             // The file is in order here; only the folder's mode, changed after the write, is
             // wrong.
             write(path, kPlanted + "\n", 0600);
             ::chmod(folder.c_str(), 0755);
         },
         "the folder is open to others (mode 0755)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row must start from an empty folder with mode 0700: the row before may have left a
        // link, a pipe, a directory or an open folder behind.
        fs::remove_all(root_ + "/state");
        fs::create_directories(folder_);
        ::chmod(folder_.c_str(), 0700);
        c.plant(folder_, path_);
        // A pipe or a directory counts as empty and is never opened; opening a pipe that has no
        // writer would block the test. is_regular_file follows links, so for the link row this is
        // the text of its target.
        const std::string before = fs::is_regular_file(path_) ? contents(path_) : "";

        // With the pipe planted this call must also return, not wait for a writer.
        const KeptToken kept = keptViewToken(path_, false);
        EXPECT_TRUE(isToken(kept.token)) << kept.token;
        EXPECT_NE(kept.token, kPlanted);
        EXPECT_NE(kept.note.find(c.why), std::string::npos) << kept.note;
        EXPECT_NE(kept.note.find(path_), std::string::npos) << kept.note;
        EXPECT_EQ(kept.note.find('\n'), std::string::npos) << kept.note;
        // Keeps the token out of wherever the note is printed.
        EXPECT_EQ(kept.note.find(kept.token), std::string::npos) << "the note shows the token";
        // For the pipe and the directory, whose text before was taken as empty, this would also
        // notice a new token file put in their place.
        EXPECT_EQ(fs::is_regular_file(path_) ? contents(path_) : "", before);
        // Each run draws its own: nothing of the refused file is kept.
        EXPECT_NE(keptViewToken(path_, false).token, kept.token);
    }
}

TEST_F(ViewTokenFileTest, RefusesAnotherUsersFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
    write(path_, kPlanted + "\n", 0600);
    // Any user other than root would do. If the change failed, the file would be a good one of the
    // user's own, so the test stops here.
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    const KeptToken kept = keptViewToken(path_, false);
    EXPECT_NE(kept.token, kPlanted);
    EXPECT_NE(kept.note.find("it belongs to another user"), std::string::npos) << kept.note;
}

TEST_F(ViewTokenFileTest, RefusesAFolderThatIsALink) {
    // Makes the parent only, because the name folder_ has to stay free for the link.
    fs::create_directories(root_ + "/state");
    fs::create_directories(root_ + "/other");
    ::chmod((root_ + "/other").c_str(), 0700);
    // Both the file and the real folder have the modes that are accepted, so only the link can
    // cause the refusal.
    write(root_ + "/other/view-token", kPlanted + "\n", 0600);
    fs::create_directory_symlink(root_ + "/other", folder_);
    const KeptToken kept = keptViewToken(path_, false);
    EXPECT_NE(kept.token, kPlanted);
    EXPECT_NE(kept.note.find("its folder is a symbolic link"), std::string::npos) << kept.note;
}

// Needs no fixture, as it creates no files, but it changes the environment of the whole test
// process and so has to put it back.
TEST(ViewTokenPath, FromXdgStateHomeElseHome) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // Copied because setenv and unsetenv may invalidate what getenv returned. From here on the two
    // pointers serve only to tell a variable that was unset from one that was empty.
    const std::string savedState = state ? state : "", savedHome = home ? home : "";
    struct Case {
        const char* state;  // nullptr: unset
        const char* home;
        const char* path;
    };
    const Case cases[] = {
        {"/var/lib/me", "/home/me", "/var/lib/me/posctl/view-token"},
        {nullptr, "/home/me", "/home/me/.local/state/posctl/view-token"},
        // A relative XDG_STATE_HOME is to be ignored.
        {"state", "/home/me", "/home/me/.local/state/posctl/view-token"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state ? c.state : "(unset)") + " " + (c.home ? c.home : ""));
        // The last argument lets setenv replace a value that is already there.
        c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        // An EXPECT and not an ASSERT, which would leave the function on a failure and skip the
        // restoring below.
        EXPECT_EQ(viewTokenPath(), c.path);
    }
    state ? ::setenv("XDG_STATE_HOME", savedState.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
    home ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");

    // The empty path is what viewTokenPath gave for the row with neither variable set. The run
    // still gets a usable token, and the note says why it has no place to be kept.
    const KeptToken nowhere = keptViewToken("", false);
    EXPECT_TRUE(isToken(nowhere.token));
    EXPECT_NE(nowhere.note.find("neither XDG_STATE_HOME nor HOME"), std::string::npos);
}

}  // namespace
