// The update servers the updater's tests share (tests/update_server.py: HTTP,
// HTTPS with a certificate authority made at test time, and a self-signed
// HTTPS server), a signing key and a signed package, and what the check,
// download and command tests build on them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "updater/check/update_check.h"
#include "updater/download/update_download.h"
#include "updater/install/payload_identity.h"

namespace solvane::testing {

// Gives the updater tests a local world to work against: a child process serving update manifests
// and packages from a temporary folder, a minisign key made at run time, and optionally a real
// proxy process. servers() starts the shared UpdateServers on first use; its constructor reads the
// ports the child prints, writes and signs the packages, then writes manifests that carry those
// ports and signatures. Checker copies the public key and points at the CA file in the shared
// folder, so building one starts the servers. pendingFor skips the check and feeds a download
// directly, and the last two helpers judge its events and what it left on disk.
inline std::string b64File(const std::filesystem::path& p) {
    auto r = runCommand("base64 -w0 " + p.string());
    return r.output;
}

// The three servers, a signing key and a signed package.
class UpdateServers {
public:
    UpdateServers() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not keep the write end of its own stdin, or the parent's close in the
            // destructor would never reach it as end of file.
            close(in[1]);
            close(out[0]);
            execlp("python3", "python3", SOLVANE_SOURCE_DIR "/tests/update_server.py", "--dir", dir.path().c_str(),
                   nullptr);
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy closed, a child that dies early (exit 127 when python3 cannot be
        // run) ends the read loop below instead of blocking it.
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        // Waits for the server's first line, a JSON object of port numbers. Nothing that calls
        // url() can run before this, manifests included.
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const auto ports = Json::parse(line);
        http = ports["http"];
        https = ports["https"];
        selfSigned = ports["selfsigned"];

        package.resize(200000);
        // The pattern repeats every 251 bytes, so it does not line up with power-of-two blocks:
        // package[0] is 0 but package[256] is 5, and a block put at the wrong offset shows up in a
        // comparison.
        for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<std::uint8_t>(i % 251);
        writeFile(dir / "package.exe", package);
        writeFile(dir / "empty.exe", std::vector<std::uint8_t>{});
        installer = package;
        installer[0] = 'M', installer[1] = 'Z';  // what a Windows build installs: the release 1.0.24 for this copy
        // The service and public key come from the running test program itself, so the installer
        // carries the same identity as the copy that installs it. The strings are appended, which
        // makes the installer longer than the package.
        const auto identity = versionStrings({{"ProductVersion", "1.0.24"},
                                              {"SolvaneService", thisProgramsIdentity().service},
                                              {"SolvanePubkey", thisProgramsIdentity().pubkey}});
        installer.insert(installer.end(), identity.begin(), identity.end());
        writeFile(dir / "setup.exe", installer);
        // The files must be on disk before this runs. The && chain stops at the first failing
        // step, so one status covers the key and all three signatures.
        auto r = runCommand("cd " + dir.path().string() +
                            " && minisign -G -W -p k.pub -s k.key && minisign -S -s k.key -m package.exe"
                            " && minisign -S -s k.key -m empty.exe && minisign -S -s k.key -m setup.exe");
        if (r.status != 0) throw std::runtime_error(r.output);
        pubkey = b64File(dir / "k.pub");
        signature = b64File(dir / "package.exe.minisig");
        emptySignature = b64File(dir / "empty.exe.minisig");
        manifest("latest.json", "1.0.24", "package.exe", signature);
        manifest("install.json", "1.0.24", "setup.exe", b64File(dir / "setup.exe.minisig"));
    }
    ~UpdateServers() {
        // Closing the pipe is the only signal the server gets to stop; waitpid then blocks until
        // it has exited. The folder it serves is a member, destroyed only after this body.
        close(stdin_);
        int status;
        waitpid(pid_, &status, 0);
    }

    std::string url(const std::string& path, const std::string& scheme = "https") const {
        const int port = scheme == "http" ? http : scheme == "selfsigned" ? selfSigned : https;
        return (scheme == "http" ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(port) + "/" + path;
    }
    // The package address in the manifest is always the https one, whichever scheme the manifest
    // itself is fetched by.
    void manifest(const std::string& name, const std::string& version, const std::string& file,
                  const std::string& sig) const {
        const Json m = {{"version", version},
                        {"notes", "Notes " + version},
                        {"pub_date", "2026-08-24T23:43:48.139Z"},
                        {"platforms", {{"windows-x86_64", {{"signature", sig}, {"url", url(file)}}}}}};
        writeFile(dir / name, m.dump(2));
    }
    Json log() const {
        auto r = runCommand("curl -s --cacert " + (dir / "ca.pem").string() + " " + url("log"));
        return Json::parse(r.output);
    }

    TempDir dir;
    int http = 0, https = 0, selfSigned = 0;
    std::vector<std::uint8_t> package, installer;
    std::string pubkey, signature, emptySignature;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

inline UpdateServers& servers() {
    // Built once per process, on the first call; if the constructor throws, the next call tries
    // again.
    static UpdateServers s;
    return s;
}

// context and download hold the address of this object's settings, so a copied Checker would still
// read the settings of the one it was copied from. The default version, 1.0.23, is one below the
// 1.0.24 in the manifests, so a check finds an update.
struct Checker {
    UpdaterSettings settings;
    CheckContext context;
    DownloadContext download;
    explicit Checker(std::vector<std::string> endpoints, std::string version = "1.0.23") {
        // Endpoints have to be valid URLs, since the parse result is dereferenced directly.
        for (const auto& e : endpoints) settings.endpoints.push_back(*Url::parse(e));
        settings.pubkey = servers().pubkey;
        const std::string ca = (servers().dir / "ca.pem").string();
        context = {.settings = &settings,
                   .currentVersion = *SemVer::parse(version),
                   .appName = "Solvane",
                   .kindName = "nsis",
                   .target = "windows",
                   .caFile = ca};
        download = {.settings = &settings, .caFile = ca};
    }
    Result<std::optional<PendingUpdate>> check(CheckOptions options = {}) const {
        return checkForUpdate(context, options);
    }
    // Downloads go to `root`, and a resumption waits 10 ms.
    void downloadInto(const std::filesystem::path& root) {
        download.downloadRoot = root;
        download.resume.firstPause = std::chrono::milliseconds(10);
    }
};

// A real forwarding proxy on loopback (Debian's tinyproxy, in the foreground
// with a configuration of its own), as users' networks have one; `requests`
// reads the request lines it logged ("GET http://..." and "CONNECT host:port").
class LoopbackProxy {
public:
    LoopbackProxy() {
        const auto log = (dir / "proxy.log").string();
        const auto config = dir / "tinyproxy.conf";
        for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
            // Ports fall between 20000 and 49999, spread by process id so that parallel test
            // programs rarely meet. Process 1000 tries 27000 first, then 27131.
            port = 20000 + static_cast<int>((getpid() * 7 + attempt * 131) % 30000);
            writeFile(config, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" + log +
                                  "\"\nLogLevel Connect\nMaxClients 100\nAllow 127.0.0.1\n");
            const pid_t child = fork();
            if (child == 0) {
                execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), nullptr);
                _exit(127);
            }
            // Up to 200 polls 20 ms apart, about four seconds for each attempt. pid_ is set only
            // once the port accepts, which also ends the outer loop.
            for (int i = 0; i < 200; ++i) {
                if (accepts(port)) {
                    pid_ = child;
                    break;
                }
                int status;
                if (waitpid(child, &status, WNOHANG) == child) break;  // the port was taken, say
                usleep(20000);
            }
            if (pid_ < 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
        }
        // The destructor does not run after this throw, but each failed child has already been
        // waited for.
        if (pid_ < 0) throw std::runtime_error("tinyproxy did not start");
    }
    ~LoopbackProxy() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> requests() const { return proxiedRequests(dir / "proxy.log"); }

    TempDir dir;
    int port = 0;

private:
    static bool accepts(int port) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A completed connection is the whole test; it is closed without sending a request.
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(s);
        return ok;
    }

    pid_t pid_ = -1;
};

// Only the address and signature are filled in; the other fields keep their defaults.
inline PendingUpdate pendingFor(const std::string& url, const std::string& signature) {
    PendingUpdate p;
    p.downloadUrl = *Url::parse(url);
    p.signature = signature;
    return p;
}

// The events of a download that arrived whole: one Started with the
// package's length, Progress events that count each byte once, one Finished.
inline void expectOneWholeTransfer(const std::vector<Json>& events, std::size_t length) {
    // Started, at least one Progress and Finished make three. A failure here returns from this
    // helper only, not from the calling test.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().dump(), Json({{"event", "Started"}, {"data", {{"contentLength", length}}}}).dump());
    EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
    std::size_t sum = 0;
    // Skips the first and last events, checked above. Chunks of 120000 and 80000 add up to a
    // length of 200000; a byte reported twice after a resumption would push the sum over.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        sum += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(sum, length);
}

// What a download left in its folder: the names of the folders in it.
inline std::vector<std::string> leftIn(const std::filesystem::path& root) {
    std::vector<std::string> names;
    // Plain files are listed too, in no particular order, so sort before comparing several names.
    // A root that does not exist throws.
    for (const auto& entry : std::filesystem::directory_iterator(root)) names.push_back(entry.path().filename());
    return names;
}

}  // namespace solvane::testing
