// Throw-away network namespaces for tests: one namespace with a veth pair to the host, the pair
// numbered 10.231.<x>.1 (host side) and 10.231.<x>.2 (namespace side), deleted again by the test.
//
//   netns::VethNamespace ns;
//   if (std::string why = netns::MissingPrerequisite({"ip", "nft"}); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_TRUE(ns.Create()) << ns.error;
//   ns.Run("nft add table inet t");            // any command inside the namespace
//   { netns::ScopedEnter in(ns.name); ... }    // sockets made here live in the namespace
//   ns.Destroy();                              // also done by the destructor
//
// Header-only; the commands are our own fixed texts (no outside input reaches the shell).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace netns {

inline bool IsRoot() { return geteuid() == 0; }

// An executable of that name on PATH (or the usual sbin folders, which a test's PATH may lack).
inline bool HaveTool(const std::string& tool) {
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Empty when the test can run; else why not (for GTEST_SKIP).
inline std::string MissingPrerequisite(std::initializer_list<const char*> tools) {
    if (!IsRoot()) return "needs root";
    for (const char* t : tools)
        if (!HaveTool(t)) return std::string("needs the '") + t + "' tool";
    return "";
}

// Runs a shell command with its output discarded; returns its exit status (-1 when it could
// not run or was killed).
inline int Run(const std::string& command) {
    std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " >/dev/null 2>&1";
    int status = system(full.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs a command and returns its standard output (at most 1 MB); status in *exitStatus.
inline std::string RunOutput(const std::string& command, int* exitStatus = nullptr) {
    std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " 2>/dev/null";
    std::string out;
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr) {
        if (exitStatus != nullptr) *exitStatus = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0 && out.size() < (1u << 20)) out.append(buf, n);
    int status = pclose(p);
    if (exitStatus != nullptr) *exitStatus = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return out;
}

// Deletes namespaces left behind by earlier test processes that died before their clean-up
// ("lpa-t<pid>-<n>" whose pid is gone). Deleting the namespace deletes its veth pair.
inline void RemoveStaleNamespaces() {
    std::string list = RunOutput("ip netns list");
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(pos, end - pos);
        pos = end + 1;
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind("lpa-t", 0) != 0) continue;
        long pid = strtol(name.c_str() + 5, nullptr, 10);
        if (pid <= 0 || pid == getpid()) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;  // still alive
        Run("ip netns del " + name);
    }
}

// A namespace joined to the host by a veth pair. Names: namespace "lpa-t<pid>-<n>", host end
// "lpa-t<pid>h<n>", namespace end "lpa-t<pid>p<n>" (n counts pairs within one process).
class VethNamespace {
public:
    std::string name;      // the namespace
    std::string hostIf;    // host end of the pair
    std::string peerIf;    // namespace end
    std::string hostAddr;  // 10.231.<x>.1
    std::string peerAddr;  // 10.231.<x>.2
    std::string error;     // what failed in Create

    VethNamespace() = default;
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;
    ~VethNamespace() { Destroy(); }

    bool Create() {
        Destroy();
        static std::atomic<int> counter{0};
        int n = counter++ % 10;
        std::string tag = "lpa-t" + std::to_string(getpid());
        name = tag + "-" + std::to_string(n);
        hostIf = tag + "h" + std::to_string(n);
        peerIf = tag + "p" + std::to_string(n);

        // Parallel test processes pick their subnets one at a time.
        int lock = open("/tmp/lpa-netns.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock >= 0) flock(lock, LOCK_EX);
        RemoveStaleNamespaces();
        bool ok = PickSubnet() && Setup();
        if (lock >= 0) {
            flock(lock, LOCK_UN);
            close(lock);
        }
        if (!ok) Destroy();
        created_ = ok;
        return ok;
    }

    void Destroy() {
        if (name.empty()) return;
        Run("ip netns del " + name);
        Run("ip link del " + hostIf);  // only left when the move into the namespace failed
        created_ = false;
        name.clear();
    }

    bool Created() const { return created_; }

    // A command inside the namespace; its exit status.
    int Run(const std::string& command) const { return netns::Run("ip netns exec " + name + " " + command); }
    std::string RunOutput(const std::string& command, int* exitStatus = nullptr) const {
        return netns::RunOutput("ip netns exec " + name + " " + command, exitStatus);
    }

    // Drops TCP SYNs arriving in the namespace for one port (connects there time out).
    bool DropTcpSyn(int port) const {
        return Run("nft add table inet lpa_test") == 0 &&
               Run("nft \"add chain inet lpa_test input { type filter hook input priority 0 ; }\"") == 0 &&
               Run("nft add rule inet lpa_test input tcp dport " + std::to_string(port) +
                   " tcp flags syn / syn,ack drop") == 0;
    }

    // Starts a program inside the namespace in the background; its pid (kill it with Stop).
    pid_t Spawn(const std::vector<std::string>& argv) const {
        std::vector<std::string> args = {"ip", "netns", "exec", name};
        args.insert(args.end(), argv.begin(), argv.end());
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> cargv;
            for (auto& a : args) cargv.push_back(const_cast<char*>(a.c_str()));
            cargv.push_back(nullptr);
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, 0);
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execvp("ip", cargv.data());
            execv("/usr/sbin/ip", cargv.data());
            execv("/sbin/ip", cargv.data());
            _exit(127);
        }
        return pid;
    }

    // Ends a spawned program and reaps it (bounded: SIGTERM, then SIGKILL after 2 s).
    static void Stop(pid_t pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

private:
    bool created_ = false;
    int subnet_ = 0;

    bool PickSubnet() {
        std::string used = netns::RunOutput("ip -o -4 addr show");
        int base = static_cast<int>(getpid() % 200);
        for (int i = 0; i < 254; i++) {
            int x = (base + i) % 254 + 1;
            std::string prefix = "10.231." + std::to_string(x) + ".";
            if (used.find(prefix) == std::string::npos) {
                subnet_ = x;
                hostAddr = prefix + "1";
                peerAddr = prefix + "2";
                return true;
            }
        }
        error = "no free 10.231.x.0/24 subnet";
        return false;
    }

    bool Step(const std::string& command) {
        if (netns::Run(command) == 0) return true;
        error = "failed: " + command;
        return false;
    }

    bool Setup() {
        return Step("ip netns add " + name) &&
               Step("ip link add " + hostIf + " type veth peer name " + peerIf) &&
               Step("ip link set " + peerIf + " netns " + name) &&
               Step("ip addr add " + hostAddr + "/24 dev " + hostIf) &&
               Step("ip link set " + hostIf + " up") &&
               Step("ip -n " + name + " addr add " + peerAddr + "/24 dev " + peerIf) &&
               Step("ip -n " + name + " link set " + peerIf + " up") &&
               Step("ip -n " + name + " link set lo up");
    }
};

// Moves the calling thread into a namespace for its lifetime (setns is per thread); sockets
// created meanwhile stay in that namespace. ok() tells whether the move worked.
class ScopedEnter {
public:
    explicit ScopedEnter(const std::string& nsName) {
        saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/var/run/netns/" + nsName).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = saved_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~ScopedEnter() {
        if (ok_) setns(saved_, CLONE_NEWNET);
        if (saved_ >= 0) close(saved_);
    }
    ScopedEnter(const ScopedEnter&) = delete;
    ScopedEnter& operator=(const ScopedEnter&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

// Two namespaces joined only to each other by a veth pair, off the host's links: the "server"
// end carries serverAddr/24, the "client" end no address and a default route through its veth
// (a broadcast from an address-less client needs a route). Names: "lpa-t<pid>-c<n>" and
// "lpa-t<pid>-s<n>", interfaces "lpa-t<pid>c<n>" and "lpa-t<pid>s<n>".
class NamespacePair {
public:
    std::string clientNs, serverNs;  // the namespaces
    std::string clientIf, serverIf;  // their ends of the pair
    std::string serverAddr = "10.77.0.1";
    std::string error;

    NamespacePair() = default;
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;
    ~NamespacePair() { Destroy(); }

    bool Create() {
        Destroy();
        static std::atomic<int> counter{0};
        const int n = counter++ % 10;
        const std::string tag = "lpa-t" + std::to_string(getpid());
        clientNs = tag + "-c" + std::to_string(n);
        serverNs = tag + "-s" + std::to_string(n);
        clientIf = tag + "c" + std::to_string(n);
        serverIf = tag + "s" + std::to_string(n);
        RemoveStaleNamespaces();
        const bool ok = Step("ip netns add " + clientNs) && Step("ip netns add " + serverNs) &&
                        Step("ip -n " + clientNs + " link add " + clientIf + " type veth peer name " + serverIf +
                             " netns " + serverNs) &&
                        Step("ip -n " + clientNs + " link set lo up") &&
                        Step("ip -n " + serverNs + " link set lo up") &&
                        Step("ip -n " + clientNs + " link set " + clientIf + " up") &&
                        Step("ip -n " + serverNs + " addr add " + serverAddr + "/24 dev " + serverIf) &&
                        Step("ip -n " + serverNs + " link set " + serverIf + " up") &&
                        Step("ip -n " + clientNs + " route add default dev " + clientIf);
        if (!ok) Destroy();
        return ok;
    }

    void Destroy() {
        if (!clientNs.empty()) netns::Run("ip netns del " + clientNs);
        if (!serverNs.empty()) netns::Run("ip netns del " + serverNs);
        clientNs.clear();
        serverNs.clear();
    }

    // A command inside the server or the client namespace; its exit status.
    int RunServer(const std::string& command) const { return netns::Run("ip netns exec " + serverNs + " " + command); }
    int RunClient(const std::string& command) const { return netns::Run("ip netns exec " + clientNs + " " + command); }

private:
    bool Step(const std::string& command) {
        if (netns::Run(command) == 0) return true;
        error = "failed: " + command;
        return false;
    }
};

// A chain of namespaces client - r1 - r2 - r3 - r4 - server on veth pairs, for route tests. Link k
// (1..5) is 10.240.k.0/24: its left end .1, its right end .2, so hop k answers from 10.240.k.2
// and the server is 10.240.5.2 (the addresses live only inside the chain's namespaces). The
// routers forward (ip_forward=1) and send every ICMP error (icmp_ratelimit=0, else 6 Time
// Exceeded, then one a second). Node names: nodes[0] client, nodes[1..4] routers, nodes[5]
// server; Run(k, cmd) runs a command in node k.
class RouterChain {
public:
    static constexpr int kNodes = 6;
    std::string nodes[kNodes];
    std::string error;

    RouterChain() = default;
    RouterChain(const RouterChain&) = delete;
    RouterChain& operator=(const RouterChain&) = delete;
    ~RouterChain() { Destroy(); }

    static std::string HopAddress(int k) { return "10.240." + std::to_string(k) + ".2"; }
    static std::string ServerAddress() { return HopAddress(5); }
    static std::string ClientAddress() { return "10.240.1.1"; }

    // delayMs > 0: link 4 (r3 - r4) runs through a vde hub in r3 and a vde wirefilter in r4
    // that delays each direction by that much (needs vde_switch and wirefilter).
    bool Create(int delayMs = 0) {
        Destroy();
        static std::atomic<int> counter{0};
        const std::string tag = "lpa-t" + std::to_string(getpid()) + "c" + std::to_string(counter++ % 100);
        const char* roles[kNodes] = {"cl", "r1", "r2", "r3", "r4", "sv"};
        for (int k = 0; k < kNodes; ++k) nodes[k] = tag + roles[k];
        RemoveStaleNamespaces();
        bool ok = true;
        for (int k = 0; k < kNodes && ok; ++k) ok = Step("ip netns add " + nodes[k]) && Step(In(k) + "ip link set lo up");
        for (int link = 1; link < kNodes && ok; ++link) {
            const std::string left = "lc" + std::to_string(getpid() % 100000) + "l" + std::to_string(link);
            const std::string right = "lc" + std::to_string(getpid() % 100000) + "r" + std::to_string(link);
            const std::string net = "10.240." + std::to_string(link) + ".";
            const bool vde = link == 4 && delayMs > 0;
            ok = (vde ? StartDelayedLink(tag, left, right, delayMs)
                      : Step("ip link add " + left + " netns " + nodes[link - 1] + " type veth peer name " +
                             right + " netns " + nodes[link])) &&
                 Step(In(link - 1) + "ip addr add " + net + "1/24 dev " + left) &&
                 Step(In(link) + "ip addr add " + net + "2/24 dev " + right) &&
                 Step(In(link - 1) + "ip link set " + left + " up") && Step(In(link) + "ip link set " + right + " up");
        }
        for (int k = 1; k <= 4 && ok; ++k) {
            ok = Step(In(k) + "sysctl -q -w net.ipv4.ip_forward=1") &&
                 Step(In(k) + "sysctl -q -w net.ipv4.icmp_ratelimit=0") &&
                 Step(In(k) + "ip route add default via 10.240." + std::to_string(k + 1) + ".2");
            // The links left of the router's own one go back towards the client.
            for (int j = 1; j < k && ok; ++j)
                ok = Step(In(k) + "ip route add 10.240." + std::to_string(j) + ".0/24 via 10.240." +
                          std::to_string(k) + ".1");
        }
        ok = ok && Step(In(0) + "ip route add default via 10.240.1.2") &&
             Step(In(5) + "ip route add default via 10.240.5.1") &&
             Step(In(5) + "sysctl -q -w net.ipv4.icmp_ratelimit=0");
        if (!ok) Destroy();
        return ok;
    }

    void Destroy() {
        // The vde programs this chain started, by their pid files.
        for (const char* file : {"/wf.pid", "/sw.pid"}) {
            if (vdeDir_.empty()) break;
            FILE* f = fopen((vdeDir_ + file).c_str(), "r");
            long pid = 0;
            if (f != nullptr) {
                if (fscanf(f, "%ld", &pid) != 1) pid = 0;
                fclose(f);
            }
            if (pid > 1) kill(static_cast<pid_t>(pid), SIGTERM);
        }
        if (!vdeDir_.empty()) netns::Run("rm -rf " + vdeDir_);
        vdeDir_.clear();
        for (int k = 0; k < kNodes; ++k) {
            if (!nodes[k].empty()) netns::Run("ip netns del " + nodes[k]);
            nodes[k].clear();
        }
    }

    int Run(int k, const std::string& command) const { return netns::Run(In(k) + command); }
    std::string RunOutput(int k, const std::string& command, int* status = nullptr) const {
        return netns::RunOutput(In(k) + command, status);
    }
    // Router k sends no Time Exceeded of its own (a silent hop).
    bool SilenceRouter(int k) const {
        return Run(k, "nft add table inet lpa_chain") == 0 &&
               Run(k, "nft \"add chain inet lpa_chain out { type filter hook output priority 0 ; }\"") == 0 &&
               Run(k, "nft add rule inet lpa_chain out icmp type time-exceeded drop") == 0;
    }
    // Starts a program in node k in the background; stop it with VethNamespace::Stop.
    pid_t Spawn(int k, const std::vector<std::string>& argv, const std::string& outputPath = "") const {
        std::vector<std::string> args = {"ip", "netns", "exec", nodes[k]};
        args.insert(args.end(), argv.begin(), argv.end());
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> cargv;
            for (auto& a : args) cargv.push_back(const_cast<char*>(a.c_str()));
            cargv.push_back(nullptr);
            int devnull = open("/dev/null", O_RDWR);
            int out = outputPath.empty() ? devnull : open(outputPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
            if (devnull >= 0) dup2(devnull, 0);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execvp("ip", cargv.data());
            execv("/usr/sbin/ip", cargv.data());
            execv("/sbin/ip", cargv.data());
            _exit(127);
        }
        return pid;
    }

private:
    std::string vdeDir_;

    // Waits (bounded) until the command succeeds.
    bool WaitFor(const std::string& command) {
        for (int i = 0; i < 100; ++i) {
            if (netns::Run(command) == 0) return true;
            usleep(20000);
        }
        error = "timed out: " + command;
        return false;
    }

    bool StartDelayedLink(const std::string& tag, const std::string& left, const std::string& right, int delayMs) {
        if (!HaveTool("vde_switch") || !HaveTool("wirefilter")) {
            error = "needs vde_switch and wirefilter";
            return false;
        }
        vdeDir_ = "/tmp/" + tag + "-vde";
        return Step("mkdir -p " + vdeDir_) &&
               Step(In(3) + "vde_switch --hub --tap " + left + " -s " + vdeDir_ + "/sw --daemon --pidfile " +
                    vdeDir_ + "/sw.pid") &&
               WaitFor("test -S " + vdeDir_ + "/sw/ctl") &&
               Step(In(4) + "wirefilter -v " + vdeDir_ + "/sw:tap://" + right + " -d " + std::to_string(delayMs) +
                    " --daemon --pidfile " + vdeDir_ + "/wf.pid") &&
               WaitFor(In(3) + "ip link show " + left) && WaitFor(In(4) + "ip link show " + right);
    }

    std::string In(int k) const { return "ip netns exec " + nodes[k] + " "; }
    bool Step(const std::string& command) {
        if (netns::Run(command) == 0) return true;
        error = "failed: " + command;
        return false;
    }
};

// A namespace joined to the host through two taps, a vde_switch on each side and a wirefilter
// between them that delays each direction (no netem on this kernel). Names: namespace
// "lpa-d<pid>-<n>", taps "lpa-d<pid>h<n>" (host) and "lpa-d<pid>p<n>" (namespace); addresses
// 10.232.<x>.1 and .2. The switches and the filter run as daemons whose pid files live in a
// directory of the fixture's own; Destroy ends exactly those processes.
//
//   netns::DelayedLink link;
//   if (!link.Create(20)) ...;   // 20 ms each way: RTT 40 ms
//   link.Shape(40);               // optional: tc tbf 40 Mbit/s on both taps' egress
class DelayedLink {
public:
    std::string name, hostIf, peerIf, hostAddr, peerAddr, error;

    DelayedLink() = default;
    DelayedLink(const DelayedLink&) = delete;
    DelayedLink& operator=(const DelayedLink&) = delete;
    ~DelayedLink() { Destroy(); }

    bool Create(int delayMs) {
        Destroy();
        static std::atomic<int> counter{0};
        const int n = counter++ % 10;
        const std::string tag = "lpa-d" + std::to_string(getpid());
        name = tag + "-" + std::to_string(n);
        hostIf = tag + "h" + std::to_string(n);
        peerIf = tag + "p" + std::to_string(n);
        char pattern[] = "/tmp/lpa-delay-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return Fail("no directory for the switch sockets");
        dir_ = pattern;
        int lock = open("/tmp/lpa-netns.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock >= 0) flock(lock, LOCK_EX);
        bool ok = PickSubnet();
        ok = ok && Run("ip netns add " + name) == 0;
        ok = ok && Run("ip tuntap add dev " + hostIf + " mode tap") == 0 &&
             Run("ip addr add " + hostAddr + "/24 dev " + hostIf) == 0 &&
             Run("ip link set " + hostIf + " up") == 0;
        ok = ok && InNs("ip link set lo up") == 0 && InNs("ip tuntap add dev " + peerIf + " mode tap") == 0 &&
             InNs("ip addr add " + peerAddr + "/24 dev " + peerIf) == 0 && InNs("ip link set " + peerIf + " up") == 0;
        if (lock >= 0) {
            flock(lock, LOCK_UN);
            close(lock);
        }
        if (!ok) return Fail("namespace or taps could not be made");
        if (Run("vde_switch -s " + dir_ + "/s1 -t " + hostIf + " -d --pidfile " + dir_ + "/s1.pid") != 0 ||
            InNs("vde_switch -s " + dir_ + "/s2 -t " + peerIf + " -d --pidfile " + dir_ + "/s2.pid") != 0)
            return Fail("vde_switch did not start");
        if (Run("wirefilter -v " + dir_ + "/s1:" + dir_ + "/s2 -d " + std::to_string(delayMs) + " --daemon --pidfile " +
                dir_ + "/wf.pid") != 0)
            return Fail("wirefilter did not start");
        for (int i = 0; i < 50; ++i) {
            if (Run("ping -c 1 -W 1 " + peerAddr + " >/dev/null") == 0) return true;
        }
        return Fail("no path through the filter");
    }

    // tc tbf at rateMbit on both taps' egress.
    bool Shape(int rateMbit) {
        const long burst = std::max<long>(65536, static_cast<long>(rateMbit) * 1000000L / 8 / 1000);
        const std::string tbf = " root tbf rate " + std::to_string(rateMbit) + "mbit burst " + std::to_string(burst) +
                                " latency 200ms";
        return Run("tc qdisc replace dev " + hostIf + tbf) == 0 && InNs("tc qdisc replace dev " + peerIf + tbf) == 0;
    }

    void Destroy() {
        if (!dir_.empty()) {
            for (const char* pidFile : {"/wf.pid", "/s2.pid", "/s1.pid"}) {
                FILE* f = fopen((dir_ + pidFile).c_str(), "r");
                int pid = 0;
                if (f != nullptr) {
                    if (fscanf(f, "%d", &pid) != 1) pid = 0;
                    fclose(f);
                }
                if (pid > 1) kill(pid, SIGTERM);
            }
            Run("rm -rf " + dir_);
            dir_.clear();
        }
        if (!name.empty()) {
            Run("ip netns del " + name);
            Run("ip link del " + hostIf);
            name.clear();
        }
    }

    int InNs(const std::string& command) const { return netns::Run("ip netns exec " + name + " " + command); }

private:
    std::string dir_;

    bool Fail(const std::string& why) {
        error = why;
        Destroy();
        return false;
    }

    bool PickSubnet() {
        const std::string used = netns::RunOutput("ip -o -4 addr show");
        const int base = static_cast<int>(getpid() % 200);
        for (int i = 0; i < 254; i++) {
            const int x = (base + i) % 254 + 1;
            const std::string prefix = "10.232." + std::to_string(x) + ".";
            if (used.find(prefix) == std::string::npos) {
                hostAddr = prefix + "1";
                peerAddr = prefix + "2";
                return true;
            }
        }
        return false;
    }
};

}  // namespace netns
