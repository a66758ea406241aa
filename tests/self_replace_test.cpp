// The Linux build's installation: a new version replaces the executable only
// once it has shown that it runs. The "new version" here is this test program
// itself, started as a trial in one of the child modes at the bottom: it
// reports that it runs, crashes, exits, is killed, or hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/file_io.h"
#include "platform/os.h"
#include "test_support.h"
#include "updater/install/self_replace.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> thisProgram() {
    return readFile(*platform::os().currentExe());
}

// Waits until `file` has text (a trial child writes it once); its text.
std::string waitForText(const fs::path& file, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return text(readFile(file));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

class SelfReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        exe_ = temp_ / "solvane";
        writeFile(exe_, old_);
        fs::permissions(exe_, fs::perms::owner_read | fs::perms::owner_exec);  // 0500: kept as it is
    }
    SelfReplace how(const std::string& mode, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return {.executable = exe_,
                .args = {"--trial-child", mode, (temp_ / "report").string(), "Vid\xE9os/\xFF\xFE.mkv"},
                .trialLimit = limit,
                .graceLimit = std::chrono::seconds(2),
                .silenceLimit = std::chrono::milliseconds(600),
                .random = randomBytes(),
                .showWindows = [this](bool shown) { shown_.push_back(shown); }};
    }
    void expectUnchanged() const {
        EXPECT_EQ(text(readFile(exe_)), old_);
        EXPECT_EQ(entries(temp_.path()), (std::vector<std::string>{"solvane"}));  // nothing staged is left
    }

    TempDir temp_;
    fs::path exe_;
    std::vector<bool> shown_;  // what the installation did with the windows
    std::string old_ =
        "\x7F"
        "ELF the installed version";
};

TEST_F(SelfReplaceTest, ANewVersionThatRunsTakesThePlaceWithTheModeKeptAndThePreviousBesideIt) {
    const auto package = thisProgram();
    ASSERT_TRUE(replaceExecutable(package, how("runs")).ok());
    EXPECT_EQ(readFile(exe_), package);
    const auto mode = fs::perms::owner_read | fs::perms::owner_exec;
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::mask, mode);
    // The new version knows the path it now has, and got the arguments as they were.
    EXPECT_EQ(waitForText(temp_ / "report"),
              exe_.string() + "\n--trial-child runs " + (temp_ / "report").string() + " Vid\xE9os/\xFF\xFE.mkv\n");
    // The version it replaced is kept, as it was, until the new one has started by itself.
    EXPECT_EQ(entries(temp_.path()), (std::vector<std::string>{".solvane.previous", "report", "solvane"}));
    EXPECT_EQ(text(readFile(temp_ / ".solvane.previous")), old_);
    EXPECT_EQ(fs::status(temp_ / ".solvane.previous").permissions() & fs::perms::mask, mode);
    EXPECT_EQ(shown_, std::vector<bool>{false});  // hidden while it was watched, and the process ends so
}

TEST_F(SelfReplaceTest, ANewVersionThatDoesNotRunLeavesEverythingAsItWas) {
    struct Case {
        std::string mode;
        std::chrono::milliseconds limit;
        std::string error;
    };
    const std::string stays = "; this version stays";
    const std::vector<Case> cases = {
        {"crashes", std::chrono::seconds(20),
         "the update was not installed: the new version did not start here (it was ended by signal 11, "
         "Segmentation fault)" +
             stays},
        {"exits", std::chrono::seconds(20),
         "the update was not installed: the new version did not start here (it ended with status 3)" + stays},
        {"killed", std::chrono::seconds(20),
         "the update was not installed: the new version did not start here (it was ended by signal 9, Killed)" + stays},
        {"hangs", std::chrono::seconds(2),
         "the update was not installed: the new version did not load its first page within 2 seconds" + stays},
        // Dead, though what it started holds the channel open: known at once, not at the limit.
        {"crashes-keeping-its-channel", std::chrono::seconds(60),
         "the update was not installed: the new version did not start here (it was ended by signal 11, "
         "Segmentation fault)" +
             stays},
        // Anything but the report on the channel is a failed trial at once.
        {"babbles", std::chrono::seconds(60),
         "the update was not installed: the new version said something else than that it runs" + stays},
        // A first page is not enough: it must run on for a while, and answer.
        {"crashes-after-its-page", std::chrono::seconds(20),
         "the update was not installed: the new version ended within 2 seconds of its first page (it was ended by "
         "signal 11, Segmentation fault)" +
             stays},
        {"freezes-after-its-page", std::chrono::seconds(20),
         "the update was not installed: the new version stopped answering within 2 seconds of its first page (its "
         "window did not respond for 600 milliseconds)" +
             stays},
        {"exits-after-its-page", std::chrono::seconds(20),
         "the update was not installed: the new version ended within 2 seconds of its first page (it ended with "
         "status 0)" +
             stays},
        {"babbles-after-its-page", std::chrono::seconds(20),
         "the update was not installed: the new version said something else than that it still answers" + stays},
    };
    const auto package = thisProgram();
    for (const auto& c : cases) {
        auto r = replaceExecutable(package, how(c.mode, c.limit));
        ASSERT_FALSE(r.ok()) << c.mode;
        EXPECT_EQ(r.error(), c.error) << c.mode;
        fs::remove(temp_ / "report");
        expectUnchanged();
        // The windows, hidden only once it had shown a page, are back.
        const std::vector<bool> shown =
            c.mode.ends_with("-after-its-page") ? std::vector<bool>{false, true} : std::vector<bool>{};
        EXPECT_EQ(shown_, shown) << c.mode;
        shown_.clear();
    }
}

// A previous version that cannot be kept (its place is taken by a folder
// with something in it) stops the update with the system's own reason, and
// the new version with it.
TEST_F(SelfReplaceTest, APreviousVersionThatCannotBeKeptSaysWhy) {
    fs::create_directory(temp_ / ".solvane.previous");
    writeFile(temp_ / ".solvane.previous" / "x", "x");
    auto r = replaceExecutable(thisProgram(), how("runs"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "the update was not installed: the new version could not take the place of this one: Is a directory "
              "(os error 21); this version stays");
    EXPECT_EQ(text(readFile(exe_)), old_);
}

// After an update the kept previous version comes back when the new one
// fails to reach its page at two starts in a row; a start that reaches it
// lets the previous version go.
TEST_F(SelfReplaceTest, StartsOfANewVersionThatNeverShowAPagePutThePreviousVersionBack) {
    const std::string newer =
        "\x7F"
        "ELF the new version";
    const fs::path previous = temp_ / ".solvane.previous", starts = temp_ / ".solvane.starts";
    const auto installed = [&] {
        writeFile(previous, old_);
        fs::permissions(previous, fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(exe_, fs::perms::owner_all);
        writeFile(exe_, newer);
    };

    // Without a kept version there is nothing to count (a stray count goes).
    writeFile(starts, "7");
    EXPECT_FALSE(guardStart(exe_, "1.0.24"));
    EXPECT_EQ(entries(temp_.path()), std::vector<std::string>{"solvane"});

    // Two starts that die before their page, then a third start.
    installed();
    EXPECT_FALSE(guardStart(exe_, "1.0.24"));
    EXPECT_EQ(text(readFile(starts)), "1");
    EXPECT_FALSE(guardStart(exe_, "1.0.24"));
    EXPECT_EQ(text(readFile(starts)), "2");
    EXPECT_TRUE(guardStart(exe_, "1.0.24"));  // the caller starts the executable again
    EXPECT_EQ(text(readFile(exe_)), old_);
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(entries(temp_.path()), (std::vector<std::string>{".solvane.undone", "solvane"}));
    // The version put back learns it once.
    const auto undone = takeUndoneUpdate(exe_);
    ASSERT_TRUE(undone.has_value());
    EXPECT_EQ(undone->version, "1.0.24");
    EXPECT_FALSE(takeUndoneUpdate(exe_).has_value());
    EXPECT_FALSE(guardStart(exe_, "1.0.23"));
    EXPECT_EQ(entries(temp_.path()), std::vector<std::string>{"solvane"});

    // A start that dies, then one that shows its page: the kept version goes.
    installed();
    EXPECT_FALSE(guardStart(exe_, "1.0.24"));
    EXPECT_FALSE(guardStart(exe_, "1.0.24"));
    startProvedHealthy(exe_);
    EXPECT_EQ(entries(temp_.path()), std::vector<std::string>{"solvane"});
    EXPECT_EQ(text(readFile(exe_)), newer);
    EXPECT_FALSE(guardStart(exe_, "1.0.24"));
    EXPECT_EQ(entries(temp_.path()), std::vector<std::string>{"solvane"});

    // A note that is not a version is dropped.
    writeFile(temp_ / ".solvane.undone", "1.0.24; rm -rf /");
    EXPECT_FALSE(takeUndoneUpdate(exe_).has_value());
    EXPECT_EQ(entries(temp_.path()), std::vector<std::string>{"solvane"});
}

// A copy that another instance updated since this one started is not
// installed over: its executable is no longer the program that runs here.
TEST_F(SelfReplaceTest, ACopyAnotherInstanceUpdatedIsNotInstalledOver) {
    const TempDir elsewhere;
    const fs::path running = elsewhere / "solvane";  // what this instance was started from
    writeFile(running, old_);
    fs::permissions(exe_, fs::perms::owner_all);
    const std::string updated =
        "\x7F"
        "ELF solvane-version:1.0.24";  // what the other instance installed
    writeFile(exe_, updated);
    SelfReplace h = how("runs");
    h.runningImage = running;
    auto r = replaceExecutable(thisProgram(), h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "cannot install the update: this copy was updated to 1.0.24 by another instance since this one "
              "started; restart it to use that version");
    EXPECT_EQ(text(readFile(exe_)), updated);
    EXPECT_EQ(entries(temp_.path()), std::vector<std::string>{"solvane"});
    EXPECT_FALSE(fs::exists(temp_ / "report"));  // nothing was started
    // The program that runs is the executable: the update goes on.
    h.runningImage = exe_;
    ASSERT_TRUE(replaceExecutable(thisProgram(), h).ok());
    EXPECT_EQ(readFile(exe_), thisProgram());
}

// The count and the undo note beside the executable are written as files
// of their own: a link planted in their place is replaced, never written
// through, and a FIFO planted there never holds up a start.
TEST_F(SelfReplaceTest, PlantedLinksAndFifosChangeNothingAndBlockNothing) {
    const fs::path previous = temp_ / ".solvane.previous", starts = temp_ / ".solvane.starts",
                   undone = temp_ / ".solvane.undone";
    const TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    const auto installed = [&] {
        writeFile(previous, old_);
        fs::permissions(exe_, fs::perms::owner_all);
        writeFile(exe_,
                  "\x7F"
                  "ELF the new version");
    };
    struct Case {
        std::string name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"a link as the count", [&] { fs::create_symlink(victim, starts); }},
        {"a link as the undo note", [&] { fs::create_symlink(victim, undone); }},
        {"a FIFO as the count", [&] { ASSERT_EQ(::mkfifo(starts.c_str(), 0600), 0); }},
        {"a FIFO as the undo note", [&] { ASSERT_EQ(::mkfifo(undone.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        writeFile(victim, "the victim's own");
        installed();
        c.plant();
        // Three starts that never reach their page: counted, then undone.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(guardStart(exe_, "1.0.24")) << c.name;
        EXPECT_FALSE(guardStart(exe_, "1.0.24")) << c.name;
        EXPECT_TRUE(guardStart(exe_, "1.0.24")) << c.name;
        EXPECT_EQ(text(readFile(exe_)), old_) << c.name;
        // The note is the version undone, in a file of its own, read once.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(undone))) << c.name;
        const auto note = takeUndoneUpdate(exe_);
        ASSERT_TRUE(note.has_value()) << c.name;
        EXPECT_EQ(note->version, "1.0.24") << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;  // nothing waited
        EXPECT_EQ(text(readFile(victim)), "the victim's own") << c.name;
        EXPECT_EQ(entries(temp_.path()), std::vector<std::string>{"solvane"}) << c.name;
    }
    // A FIFO where the note would be read: no note, and no wait.
    ASSERT_EQ(::mkfifo(undone.c_str(), 0600), 0);
    EXPECT_FALSE(takeUndoneUpdate(exe_).has_value());
    EXPECT_EQ(entries(temp_.path()), std::vector<std::string>{"solvane"});
}

TEST_F(SelfReplaceTest, PackagesThatCannotRunHereAreRefusedBeforeAnythingIsWritten) {
    auto cut = thisProgram();
    cut.resize(64 * 1024);  // inside the loaded code (a cut in the debug sections at the end would still run)
    auto r = replaceExecutable(cut, how("runs"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("the update is not a program for this machine: it is cut short")) << r.error();
    expectUnchanged();
}

TEST_F(SelfReplaceTest, KillingTheInstallingProcessLeavesTheOldExecutableAndTheCopyIsSweptLater) {
    const auto package = thisProgram();
    const pid_t installer = fork();
    if (installer == 0) {
        (void)replaceExecutable(package, how("hangs", std::chrono::seconds(60)));
        _exit(0);
    }
    // Once the trial runs (it says so in its report), the installer is killed.
    const std::string report = waitForText(temp_ / "report");
    ASSERT_FALSE(report.empty());
    kill(installer, SIGKILL);
    waitpid(installer, nullptr, 0);
    const pid_t trial = std::stoi(report.substr(report.rfind(' ') + 1));
    kill(trial, SIGKILL);

    EXPECT_EQ(text(readFile(exe_)), old_);        // still the startable old version
    EXPECT_EQ(entries(temp_.path()).size(), 3u);  // and the staged copy beside it
    EXPECT_EQ(sweepLeftStagedCopies(exe_), 1u);
    fs::remove(temp_ / "report");
    expectUnchanged();
}

// The next content of the count or the note that a killed start left is
// swept once it is a minute old (a younger one may be another start's).
TEST_F(SelfReplaceTest, TheCountsLeftNextContentIsSweptOnceItIsOld) {
    const fs::path old = temp_ / ".solvane.starts.next-AAAAAAAA", young = temp_ / ".solvane.undone.next-BBBBBBBB";
    writeFile(old, "2");
    writeFile(young, "1.0.24");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    EXPECT_EQ(sweepLeftStagedCopies(exe_), 1u);
    EXPECT_EQ(entries(temp_.path()), (std::vector<std::string>{".solvane.undone.next-BBBBBBBB", "solvane"}));
}

TEST_F(SelfReplaceTest, ACopyAnInstallationHoldsIsNotSwept) {
    const auto package = thisProgram();
    std::thread installing([&] { (void)replaceExecutable(package, how("hangs", std::chrono::seconds(4))); });
    ASSERT_FALSE(waitForText(temp_ / "report").empty());
    EXPECT_EQ(sweepLeftStagedCopies(exe_), 0u);
    installing.join();
    fs::remove(temp_ / "report");
    expectUnchanged();
}

// Two instances of one copy never install at once: while one installation
// runs (here its new version hangs on trial), another is refused at once and
// leaves nothing; once the first has ended, the next one may go.
TEST_F(SelfReplaceTest, OneInstallationPerCopyAtATime) {
    const auto package = thisProgram();
    std::thread installing([&] { (void)replaceExecutable(package, how("hangs", std::chrono::seconds(3))); });
    ASSERT_FALSE(waitForText(temp_ / "report").empty());
    auto second = replaceExecutable(package, how("runs"));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(),
              "cannot install the update: another instance of this copy is installing an update now; restart this "
              "one once it has finished");
    installing.join();
    fs::remove(temp_ / "report");
    expectUnchanged();
    ASSERT_TRUE(replaceExecutable(package, how("runs")).ok());
    EXPECT_EQ(readFile(exe_), package);
}

// A start killed as it wrote the count leaves the count it found (the new
// content is written beside it, then renamed over it): the undo still comes
// at the third start.
TEST_F(SelfReplaceTest, AStartKilledAsItWritesTheCountStillCounts) {
    writeFile(temp_ / ".solvane.previous", old_);
    EXPECT_FALSE(guardStart(exe_, "1.0.24"));
    EXPECT_EQ(text(readFile(temp_ / ".solvane.starts")), "1");
    // What the second start left when it was killed right after opening its new count.
    writeFile(temp_ / ".solvane.starts.next-0a1b2c3d", std::string());
    EXPECT_FALSE(guardStart(exe_, "1.0.24"));  // (the second start counted again)
    EXPECT_EQ(text(readFile(temp_ / ".solvane.starts")), "2");
    EXPECT_TRUE(guardStart(exe_, "1.0.24"));  // the third start puts the previous version back
    EXPECT_EQ(text(readFile(exe_)), old_);
}

TEST_F(SelfReplaceTest, AFolderTheUserMayNotWriteChangesNothing) {
    const fs::path folder = temp_ / "system";
    fs::create_directories(folder);
    const fs::path exe = folder / "solvane";
    fs::rename(exe_, exe);
    fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const auto package = thisProgram();
    SelfReplace system = how("runs");
    system.executable = exe;

    // As another user than the folder's owner (root drops to nobody here).
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        auto r = replaceExecutable(package, system);
        const std::string message = r ? "ok" : r.error();
        (void)!write(pipeFds[1], message.data(), message.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(message.starts_with("cannot install the update: the folder ")) << message;
    EXPECT_NE(message.find("package manager"), std::string::npos) << message;
    EXPECT_EQ(text(readFile(exe)), old_);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"solvane"});
}

TEST_F(SelfReplaceTest, APackageThatDoesNotFitFailsAndLeavesNothing) {
    // The executable's folder on a small tmpfs; not every machine lets a test mount one.
    const fs::path folder = temp_ / "small";
    fs::create_directories(folder);
    if (runCommand("mount -t tmpfs -o size=256k tmpfs " + folder.string()).status != 0)
        GTEST_SKIP() << "no permission to mount a tmpfs here";
    const fs::path exe = folder / "solvane";
    writeFile(exe, old_);
    SelfReplace small = how("runs");
    small.executable = exe;
    auto r = replaceExecutable(thisProgram(), small);
    const auto left = entries(folder);
    const std::string installed = text(readFile(exe));
    runCommand("umount " + folder.string());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("os error 28"), std::string::npos) << r.error();
    EXPECT_EQ(left, std::vector<std::string>{"solvane"});
    EXPECT_EQ(installed, old_);
}

}  // namespace

// The trial modes: "--trial-child <mode> <report file> <argument>".
int trialChild(const std::vector<std::string>& args) {
    const std::string& mode = args[1];
    if (mode == "babbles") {  // garbage on the channel, as fast as it goes
        const int channel = std::atoi(std::getenv("SOLVANE_UPDATE_TRIAL"));
        const std::string garbage(4096, 'x');
        while (::send(channel, garbage.data(), garbage.size(), MSG_NOSIGNAL) > 0) {
        }
        return 0;
    }
    const char* given = std::getenv("SOLVANE_UPDATE_TRIAL");
    const int channel = given ? std::atoi(given) : -1;
    joinUpdateTrial();
    if (mode == "crashes-keeping-its-channel") {
        if (fork() == 0) {  // holds the channel (inherited) and lives on
            pause();
            _exit(0);
        }
        raise(SIGSEGV);
    }
    const fs::path report = args[2];
    if (mode == "crashes") raise(SIGSEGV);
    // As the client's main loop does from its first page on, for `period`.
    const auto answer = [](std::chrono::milliseconds period) {
        for (auto end = std::chrono::steady_clock::now() + period; std::chrono::steady_clock::now() < end;) {
            reportUpdateAlive();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    if (mode.ends_with("-after-its-page")) {
        reportUpdateRunning();
        answer(std::chrono::milliseconds(300));
        if (mode == "crashes-after-its-page") raise(SIGSEGV);
        if (mode == "exits-after-its-page") return 0;
        if (mode == "babbles-after-its-page") (void)::send(channel, "alive\nhello\n", 12, MSG_NOSIGNAL);
        pause();  // frozen
        return 0;
    }
    if (mode == "killed") raise(SIGKILL);
    if (mode == "exits") return 3;
    if (mode == "hangs") {
        writeFile(report, "hanging " + std::to_string(getpid()));
        pause();
        return 0;
    }
    // "runs": as the client does once its first page has loaded, and then
    // runs on, answering, past its predecessor's watch.
    reportUpdateRunning();
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    writeFile(report, pathText(*platform::os().currentExe()) + "\n" + line + "\n");
    answer(std::chrono::seconds(4));
    return 0;
}

int main(int argc, char** argv) {
    platform::setProcessArguments(argc, argv);
    const auto args = platform::os().args();
    if (args.size() >= 3 && args[0] == "--trial-child") return trialChild(args);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
