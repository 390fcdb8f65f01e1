#include "engine/runtime/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/text.h"
#include "test/netns/netns.h"

namespace {

class LogEnvironment : public testing::Environment {
public:
    void SetUp() override { InitLogBuffer(0); }
};
const testing::Environment* const kLogEnv = testing::AddGlobalTestEnvironment(new LogEnvironment);

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sockaddr_in Address(const char* dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A TCP listener of the test's own on an ephemeral port of one address.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(const char* dotted = "127.0.0.1", int receiveBuffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in a = Address(dotted, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 128) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        port = PortOf(fd);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    int Accept(int timeoutMs = 5000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// The log lines this thread writes while the capture lives.
class LogCapture {
public:
    LogCapture() { RegisterThreadLog(); }
    ~LogCapture() { UnregisterThreadLog(); }
    std::string Text() const {
        std::string out;
        char buf[1024];
        for (int i = 0; i < 1000; i++) {
            uint32_t count = 0;
            if (!ReadThreadLog(static_cast<uint32_t>(out.size()), buf, &count, sizeof(buf)) || count == 0) break;
            out.append(buf, count);
        }
        return out;
    }
};

// A connected pair: the layer's client record and the raw accepted descriptor.
struct Connection {
    Listener listener;
    SocketRecord* client = nullptr;
    int server = -1;
    explicit Connection(int serverReceiveBuffer = 0, int clientSendBuffer = 0)
        : listener("127.0.0.1", serverReceiveBuffer) {
        sockaddr_in a = Address("127.0.0.1", listener.port);
        client = TcpConnect(&a, nullptr, 0, clientSendBuffer, 5000);
        server = listener.Accept();
    }
    ~Connection() {
        SocketClose(client);
        if (server >= 0) close(server);
    }
};

// ---- Local endpoint and addresses -----------------------------------------------------------

TEST(SocketEndpoint, SetLocalEndpointTexts) {
    struct Case {
        const char* text;
        int32_t result;
        uint32_t endpoint;
    };
    const Case cases[] = {
        {"10.1.2.3", 0, 0x0A010203}, {nullptr, 0, 0},          {"127.0.0.2", 0, 0x7F000002},
        {"", 0, 0},                  {"10.1.2.3", 0, 0x0A010203}, {"ALL", 0, 0},
        {"10.1.2.3", 0, 0x0A010203}, {"all", 0, 0},            {"10.1.2.3", 0, 0x0A010203},
        {"Allfoo", 0, 0},            {"10.1.2.3", 0, 0x0A010203}, {"10.1.2.256", -15, 0},
        {"10.1.2.3", 0, 0x0A010203}, {"eth0", -15, 0},          {"10.1.2", -15, 0},
        {"10.1.2.3.4", -15, 0},      {"10.1.2.3 ", -15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(SetLocalEndpoint(c.text), c.result);
        EXPECT_EQ(GetLocalEndpoint(), c.endpoint);
    }
    SetLocalEndpoint("192.168.200.7");
    EXPECT_STREQ(GetLocalEndpointText(), "192.168.200.7");
    SetLocalEndpoint(nullptr);
    EXPECT_STREQ(GetLocalEndpointText(), "0.0.0.0");
    EXPECT_EQ(BindToLocalEndpoint(-1), 0);  // nothing set: nothing to bind
}

TEST(SocketEndpoint, NewSocketsBindToEndpointAndConnectRecordsLocalAddress) {
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    ASSERT_EQ(SetLocalEndpoint("127.0.0.2"), 0);
    sockaddr_in a = Address("127.0.0.1", listener.port);
    int32_t ms = 0;
    SocketRecord* r = TcpConnect(&a, &ms, 0, 0, 5000);
    SetLocalEndpoint(nullptr);
    ASSERT_NE(r, nullptr);
    int s = listener.Accept();
    ASSERT_GE(s, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7F000002u);
    EXPECT_EQ(GetLocalIpAddress(), 0x7F000002u);
    EXPECT_EQ(GetLocalIpAddress2(), 0x7F000002u);
    EXPECT_EQ(GetPeerIp(r), 0x7F000001u);

    struct Case {
        int32_t size;
        int32_t result;
        int32_t sizeAfter;
        const char* text;
    };
    const Case cases[] = {{0, 0, 10, "untouched"}, {9, -15, 9, "untouched"}, {3, -15, 3, "untouched"},
                          {10, 0, 10, "127.0.0.2"}, {64, 0, 10, "127.0.0.2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char buf[64] = "untouched";
        int32_t size = c.size;
        EXPECT_EQ(GetLocalIpAddressText(buf, &size), c.result);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_STREQ(buf, c.text);
    }
    int32_t size = 10;
    EXPECT_EQ(GetLocalIpAddressText(nullptr, &size), -15);
    char buf[16];
    EXPECT_EQ(GetLocalIpAddressText(buf, nullptr), -15);
    SocketClose(r);
    close(s);
}

TEST(SocketResolve, HostTexts) {
    const char* withPort = "127.0.0.1:8080";
    char copy[32];
    strcpy(copy, withPort);
    sockaddr_in a;
    memset(&a, 0xAA, sizeof(a));
    ASSERT_EQ(ResolveHostAddr(copy, 80, &a), 1);
    EXPECT_STREQ(copy, withPort);  // the caller's text is left alone
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(ntohs(a.sin_port), 80);
    for (unsigned char z : a.sin_zero) EXPECT_EQ(z, 0);

    ASSERT_EQ(ResolveHostAddr("localhost", 443, &a), 1);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr) >> 24, 127u);
    ASSERT_EQ(ResolveHostAddr("10.9.8.7", 1, &a), 1);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x0A090807u);

    LogCapture log;
    EXPECT_EQ(ResolveHostAddr("", 80, &a), 0);
    EXPECT_EQ(ResolveHostAddr(":80", 80, &a), 0);
    EXPECT_NE(log.Text().find("Failed to resolve name (gethostbyname()): Error"), std::string::npos) << log.Text();
}

// ---- Connecting -----------------------------------------------------------------------------

TEST(SocketConnect, ConnectsWithMeasuredTimeAndBufferSizes) {
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    LogCapture log;
    int32_t ms = 0;
    SocketRecord* r = TcpConnectHostTimed("127.0.0.1", listener.port, &ms, 65536, 32768, 5000);
    ASSERT_NE(r, nullptr);
    EXPECT_GE(ms, 1);  // a loopback connect is never reported as 0 ms
    EXPECT_EQ(r->marker, SOCKET_RECORD_MARKER);
    EXPECT_EQ(SocketIsClosed(r), 0);
    EXPECT_EQ(ntohs(r->address.sin_port), listener.port);
    EXPECT_GT(SocketGetReceiveBufferSize(r), 0);
    EXPECT_GT(SocketGetSendBufferSize(r), 0);
    std::string text = log.Text();
    std::string port = std::to_string(listener.port);
    EXPECT_NE(text.find("Set receive buffer size to 65536. ("), std::string::npos) << text;
    EXPECT_NE(text.find("Set send buffer size to 32768. ("), std::string::npos) << text;
    EXPECT_NE(text.find("TcpConnect: Connecting to 127.0.0.1 port " + port + "...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TcpConnect: Socket " + std::to_string(r->descriptor) + " connected OK. Rtt=" +
                        std::to_string(ms) + "\n"),
              std::string::npos)
        << text;
    // Blocking again after the connect.
    int flags = fcntl(r->descriptor, F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    SocketClose(r);

    EXPECT_GE(MeasureConnectRtt("127.0.0.1", listener.port, 0), 1);
    EXPECT_GE(MeasureConnectRtt("127.0.0.1", listener.port, 1), 1);  // through the HTTP client's connect
    int32_t rtt = 0;
    r = TcpConnectHostRtt("localhost", listener.port, &rtt);
    EXPECT_NE(r, nullptr);
    EXPECT_GE(rtt, 1);
    SocketClose(r);
    r = TcpConnectHostBuffers("127.0.0.1", listener.port, nullptr, 0, 0);
    EXPECT_NE(r, nullptr);
    SocketClose(r);
    r = TcpConnectHost("127.0.0.1", listener.port);
    EXPECT_NE(r, nullptr);
    SocketCloseEx(r, 0);
    SocketClose(nullptr);
}

TEST(SocketConnect, RefusedAndBadArguments) {
    // A bound socket that never listens: its port answers a SYN with a reset.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address("127.0.0.1", 0);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    uint16_t port = PortOf(holder);

    LogCapture log;
    int32_t ms = 1234;
    int64_t start = NowMs();
    SocketRecord* r = TcpConnectHostTimed("127.0.0.1", port, &ms, 0, 0, 5000);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(ms, -1);
    EXPECT_LT(NowMs() - start, 2000);
    EXPECT_NE(log.Text().find("Connect failed [127.0.0.1:" + std::to_string(port) + "]\n"), std::string::npos);
    EXPECT_EQ(MeasureConnectRtt("127.0.0.1", port, 0), -1);

    ms = 1234;
    EXPECT_EQ(TcpConnectHostTimed(nullptr, port, &ms, 0, 0, 1000), nullptr);
    EXPECT_EQ(TcpConnectHostTimed("", port, &ms, 0, 0, 1000), nullptr);
    EXPECT_EQ(ms, 1234);  // no host: left untouched
    EXPECT_EQ(TcpConnectHostTimed("127.0.0.1", 0, &ms, 0, 0, 1000), nullptr);
    EXPECT_NE(log.Text().find("TcpConnect: Bad port (0)\n"), std::string::npos);
    close(holder);
}

TEST(SocketConnect, StartConnectAndNonBlocking) {
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    SocketRecord* r = SocketCreate(SOCK_STREAM, 0, 0);
    ASSERT_NE(r, nullptr);
    int32_t started = StartConnect("127.0.0.1", listener.port, r);
    EXPECT_TRUE(started == 0 || started == -1);
    EXPECT_NE(fcntl(r->descriptor, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_GT(SelectWritable(r->descriptor, 2, 0), 0);
    EXPECT_EQ(GetSocketError(r), 0);
    EXPECT_EQ(GetPeerIp(r), 0x7F000001u);
    EXPECT_EQ(SocketSetNonBlocking(r, 0), 1);
    EXPECT_EQ(fcntl(r->descriptor, F_GETFL) & O_NONBLOCK, 0);
    SocketClose(r);

    r = SocketCreate(SOCK_STREAM, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(StartConnect("", listener.port, r), -1);
    SocketClose(r);
}

// Many threads connect, exchange a message and resolve at once.
TEST(SocketConnect, ManyThreadsAtOnce) {
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    constexpr int kThreads = 12;
    constexpr int kRounds = 6;
    std::atomic<int> served{0};
    std::thread server([&] {
        for (int i = 0; i < kThreads * kRounds; i++) {
            int s = listener.Accept(10000);
            if (s < 0) break;
            char buf[64];
            int got = 0;
            while (got < 64) {
                int n = RecvTimed(s, 5, 0, buf + got, 64 - got);
                if (n <= 0) break;
                got += n;
            }
            if (got == 64 && send(s, buf, 64, MSG_NOSIGNAL) == 64) served++;
            close(s);
        }
    });
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; t++) {
        clients.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                sockaddr_in a;
                if (ResolveHostAddr("127.0.0.1", listener.port, &a) != 1) continue;
                int32_t ms = 0;
                SocketRecord* r = TcpConnect(&a, &ms, 0, 0, 10000);
                if (r == nullptr) continue;
                char msg[64];
                memset(msg, 'a' + t, sizeof(msg));
                char back[64] = {};
                if (ms >= 1 && SocketSend(r, msg, 64) == 64 && SocketRecvAll(r, 10, 0, back, 64) == 64 &&
                    memcmp(msg, back, 64) == 0)
                    ok++;
                (void)GetLocalEndpointText();
                (void)GetLocalIpAddress();
                SocketClose(r);
            }
        });
    }
    for (auto& c : clients) c.join();
    server.join();
    EXPECT_EQ(ok.load(), kThreads * kRounds);
    EXPECT_EQ(served.load(), kThreads * kRounds);
}

// ---- Reading --------------------------------------------------------------------------------

TEST(SocketRecv, TimedReadsBoundsAndPeerClose) {
    Connection c;
    ASSERT_NE(c.client, nullptr);
    ASSERT_GE(c.server, 0);
    char buf[16];

    int64_t start = NowMs();
    EXPECT_EQ(SocketRecv(c.client, 0, 200000, buf, sizeof(buf)), 0);
    int64_t waited = NowMs() - start;
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 2000);
    EXPECT_EQ(SocketIsClosed(c.client), 0);

    ASSERT_EQ(send(c.server, "0123456789", 10, MSG_NOSIGNAL), 10);
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(SocketRecv(c.client, 2, 0, buf, 4), 4);  // never more than the length given
    EXPECT_EQ(buf[4], '#');
    EXPECT_EQ(SocketRecv2(c.client, 2, 0, buf, -1), -1);
    EXPECT_EQ(RecvTimed(c.client->descriptor, 2, 0, nullptr, 4), -1);
    c.client->closed = 0;
    // All of the rest, then a time-out with what arrived so far.
    EXPECT_EQ(SocketRecvAll(c.client, 0, 200000, buf, 10), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(SocketIsClosed(c.client), 0);
    EXPECT_EQ(SocketRecvAll(c.client, 1, 0, buf, 0), 0);

    // Pieces that arrive apart are gathered.
    std::thread writer([&] {
        send(c.server, "abc", 3, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(c.server, "defg", 4, MSG_NOSIGNAL);
    });
    EXPECT_EQ(SocketRecvAll(c.client, 2, 0, buf, 7), 7);
    writer.join();
    EXPECT_EQ(std::string(buf, 7), "abcdefg");

    close(c.server);
    c.server = -1;
    EXPECT_EQ(RecvTimed(c.client->descriptor, 2, 0, buf, sizeof(buf)), -1);
    EXPECT_EQ(SocketIsClosed(c.client), 0);  // only the record forms set the flag
    EXPECT_EQ(SocketRecvAll(c.client, 2, 0, buf, 8), 0);
    EXPECT_EQ(SocketIsClosed(c.client), 1);
}

// ---- Sending --------------------------------------------------------------------------------

TEST(SocketSend, DeadlineAgainstPeerThatNeverReads) {
    Connection c(4096, 4096);
    ASSERT_NE(c.client, nullptr);
    ASSERT_GE(c.server, 0);
    std::vector<uint8_t> big(32 << 20, 0x5A);
    int64_t start = NowMs();
    int32_t sent = SocketSendTimed(c.client, 1, 0, big.data(), static_cast<int32_t>(big.size()));
    int64_t took = NowMs() - start;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int32_t>(big.size()));
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 2500);  // one 100 ms step past the deadline, plus a slow machine
    EXPECT_EQ(SocketIsClosed(c.client), 0);

    start = NowMs();
    EXPECT_EQ(SocketSendTimed(c.client, 5, 0, big.data(), 0), 0);  // nothing to send: one round
    EXPECT_LT(NowMs() - start, 1000);
    EXPECT_EQ(SocketSendTimed(c.client, 5, 0, big.data(), -7), 0);
}

TEST(SocketSend, BrokenPeerSetsClosedWithoutSignal) {
    Connection c;
    ASSERT_NE(c.client, nullptr);
    ASSERT_GE(c.server, 0);
    // Unread data makes the close a reset; a send afterwards fails with EPIPE/ECONNRESET.
    ASSERT_EQ(SocketSend(c.client, "x", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(c.server);
    c.server = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    void (*old)(int) = signal(SIGPIPE, SIG_DFL);  // a send without MSG_NOSIGNAL would kill us
    std::vector<char> data(1 << 20, 'y');
    int32_t total = 0;
    for (int i = 0; i < 20 && !SocketIsClosed(c.client); i++)
        total += SocketSendTimed(c.client, 1, 0, data.data(), static_cast<int32_t>(data.size()));
    signal(SIGPIPE, old);
    EXPECT_EQ(SocketIsClosed(c.client), 1);
    EXPECT_LT(total, 20 << 20);
    EXPECT_EQ(SetNoSigPipe(c.client->descriptor), 1);
    EXPECT_EQ(SocketSendNoSigPipe(c.client, "z", 1), 0);  // closed: one round, nothing more
}

TEST(SocketSend, RandomFillerFromManyThreads) {
    constexpr int kThreads = 8;
    const int32_t sizes[] = {1, 70000, 65535, 65534, 40000, 30000, 100, 65000, 12345, 200000};
    int64_t expectedPerThread = 0;
    for (int32_t n : sizes) expectedPerThread += n < 65535 ? n : 65535;

    Listener listener;
    ASSERT_GE(listener.fd, 0);
    std::vector<SocketRecord*> clients;
    std::vector<int> servers;
    for (int i = 0; i < kThreads; i++) {
        sockaddr_in a = Address("127.0.0.1", listener.port);
        clients.push_back(TcpConnect(&a, nullptr, 0, 0, 5000));
        servers.push_back(listener.Accept());
        ASSERT_NE(clients.back(), nullptr);
        ASSERT_GE(servers.back(), 0);
    }
    std::atomic<int64_t> received{0};
    std::vector<std::thread> drains;
    for (int s : servers) {
        drains.emplace_back([s, &received] {
            std::vector<char> buf(1 << 16);
            for (int i = 0; i < 100000; i++) {
                int n = RecvTimed(s, 5, 0, buf.data(), static_cast<int32_t>(buf.size()));
                if (n <= 0) break;
                received += n;
            }
        });
    }
    std::atomic<int> exact{0};
    std::vector<std::thread> senders;
    for (SocketRecord* r : clients) {
        senders.emplace_back([&, r] {
            int64_t total = 0;
            for (int round = 0; round < 3; round++)
                for (int32_t n : sizes) total += SocketSendRandom(r, n);
            if (total == expectedPerThread * 3) exact++;
            shutdown(r->descriptor, SHUT_WR);
        });
    }
    for (auto& t : senders) t.join();
    for (auto& t : drains) t.join();
    EXPECT_EQ(exact.load(), kThreads);
    EXPECT_EQ(received.load(), expectedPerThread * 3 * kThreads);
    EXPECT_EQ(SocketSendRandom(clients[0], 0), 0);
    for (SocketRecord* r : clients) SocketClose(r);
    for (int s : servers) close(s);
}

TEST(SocketSend, TextBuffer) {
    Connection c;
    ASSERT_NE(c.client, nullptr);
    TextBuffer* t = TextBufferCreate(64);
    ASSERT_NE(t, nullptr);
    TextBufferAppendLine(t, "GET / HTTP/1.1");
    EXPECT_EQ(SocketSendTextBuffer(c.client, t), 0);
    char buf[64] = {};
    EXPECT_EQ(RecvTimed(c.server, 2, 0, buf, sizeof(buf) - 1), 16);
    EXPECT_STREQ(buf, "GET / HTTP/1.1\r\n");
}

// ---- Descriptors past the select() limit ----------------------------------------------------

TEST(SocketDescriptors, AboveFdSetSize) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 2100) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &raised);
        getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit too low";
    }
    Connection c;
    ASSERT_NE(c.client, nullptr);
    ASSERT_GE(c.server, 0);
    ASSERT_EQ(dup2(c.client->descriptor, 1500), 1500);
    close(c.client->descriptor);
    c.client->descriptor = 1500;

    char buf[8];
    EXPECT_EQ(SelectReadable(1500, 0, 10000), 0);
    EXPECT_GT(SelectWritable(1500, 1, 0), 0);
    EXPECT_EQ(SocketSendTimed(c.client, 1, 0, "high", 4), 4);
    EXPECT_EQ(RecvTimed(c.server, 2, 0, buf, 4), 4);
    send(c.server, "fd", 2, MSG_NOSIGNAL);
    EXPECT_EQ(SocketRecv(c.client, 2, 0, buf, sizeof(buf)), 2);

    // A timed connect on a high descriptor.
    Listener listener;
    SocketRecord* r = SocketCreate(SOCK_STREAM, 0, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(dup2(r->descriptor, 2000), 2000);
    close(r->descriptor);
    r->descriptor = 2000;
    r->address = Address("127.0.0.1", listener.port);
    EXPECT_GT(ConnectTimed(r, 2, 0), 0);
    SocketClose(r);
}

// ---- UDP ------------------------------------------------------------------------------------

TEST(SocketUdp, DatagramsIncludingEmptyOne) {
    // A free port: let the kernel pick one, then let go of it.
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address("127.0.0.1", 0);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    uint16_t port = PortOf(probe);
    close(probe);

    SocketRecord* server = UdpSocketCreate(nullptr, 0, port);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(PortOf(server->descriptor), port);
    SocketRecord* client = UdpSocketCreate("127.0.0.1", port, 0);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(ntohs(client->address.sin_port), port);
    EXPECT_EQ(ntohl(client->address.sin_addr.s_addr), 0x7F000001u);

    SocketSendToAddressText(client, "127.0.0.1", port, "hello", 5);
    char buf[64];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    EXPECT_EQ(RecvFromTimed(server->descriptor, 2, 0, buf, sizeof(buf), &from, &fromLen), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    uint16_t clientPort = ntohs(from.sin_port);
    EXPECT_EQ(clientPort, PortOf(client->descriptor));

    // An empty datagram is data: 0 bytes, and the socket stays open.
    SendToAddressText(server->descriptor, "127.0.0.1", clientPort, "", 0);
    SendToAddressText(server->descriptor, "127.0.0.1", clientPort, "after", 5);
    EXPECT_EQ(SocketRecv(client, 2, 0, buf, sizeof(buf)), 0);
    EXPECT_EQ(SocketIsClosed(client), 0);
    EXPECT_EQ(SocketRecv(client, 2, 0, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "after");

    // A datagram longer than the buffer is cut to it.
    SendToAddressText(server->descriptor, "127.0.0.1", clientPort, "0123456789", 10);
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(SocketRecv(client, 2, 0, buf, 3), 3);
    EXPECT_EQ(buf[3], '#');
    EXPECT_EQ(SocketRecv(client, 0, 100000, buf, sizeof(buf)), 0);  // time-out
    EXPECT_EQ(SocketIsClosed(client), 0);

    sockaddr_in peer = Address("127.0.0.1", 4242);
    SocketRecord* other = UdpSocketCreateAddr(0, &peer);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(memcmp(&other->address, &peer, sizeof(peer)), 0);
    SocketRecord* none = UdpSocketCreateAddr(0, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->address.sin_family, 0);
    EXPECT_EQ(UdpSocketCreate("", 1, 0), nullptr);

    // Binding a port already taken fails cleanly.
    LogCapture log;
    EXPECT_EQ(UdpSocketCreate(nullptr, 0, port), nullptr);
    EXPECT_NE(log.Text().find("\nFailed to bind to local port/interface: Error"), std::string::npos);

    SocketClose(none);
    SocketClose(other);
    SocketClose(client);
    SocketClose(server);
}

// Many senders and one reader on UDP, with empty datagrams among them.
TEST(SocketUdp, ManySendersOneReader) {
    SocketRecord* server = SocketCreateBind(SOCK_DGRAM, IPPROTO_UDP, 0, 1);
    ASSERT_NE(server, nullptr);
    uint16_t port = PortOf(server->descriptor);
    constexpr int kThreads = 6;
    constexpr int kEach = 50;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([port, t] {
            SocketRecord* c = UdpSocketCreate("127.0.0.1", port, 0);
            if (c == nullptr) return;
            for (int i = 0; i < kEach; i++) {
                char msg[8];
                int n = (i % 5 == 0) ? 0 : snprintf(msg, sizeof(msg), "%d:%d", t, i);
                SocketSendToAddressText(c, "127.0.0.1", port, msg, n);
                if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            SocketClose(c);
        });
    }
    int datagrams = 0, empty = 0;
    char buf[64];
    for (int i = 0; i < 10000 && datagrams < kThreads * kEach; i++) {
        int n = SocketRecv(server, 1, 0, buf, sizeof(buf));
        if (n < 0) break;
        if (n == 0) {
            if (SelectReadable(server->descriptor, 0, 0) == 0 && empty >= kThreads * kEach / 5) break;
            empty++;
        }
        datagrams++;
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(SocketIsClosed(server), 0);
    EXPECT_GE(datagrams, kThreads * kEach * 9 / 10);  // loopback UDP may drop a few under load
    SocketClose(server);
}

// ---- Connect time-out against a host that drops SYNs ----------------------------------------

class SynDropNamespace : public testing::Test {
protected:
    static constexpr int kDroppedPort = 9109;
    netns::VethNamespace ns;

    void SetUp() override {
        std::string missing = netns::MissingPrerequisite({"ip", "nft"});
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_TRUE(ns.Create()) << ns.error;
        ASSERT_TRUE(ns.DropTcpSyn(kDroppedPort));
    }
    void TearDown() override {
        SetLocalEndpoint(nullptr);
        ns.Destroy();
    }
};

TEST_F(SynDropNamespace, ConnectTimesOut) {
    // Control: a port without the rule is refused at once, so the path itself works.
    int32_t ms = 0;
    int64_t start = NowMs();
    EXPECT_EQ(TcpConnectHostTimed(ns.peerAddr.c_str(), kDroppedPort + 1, &ms, 0, 0, 3000), nullptr);
    EXPECT_EQ(ms, -1);
    EXPECT_LT(NowMs() - start, 1000);

    LogCapture log;
    sockaddr_in a = Address(ns.peerAddr.c_str(), kDroppedPort);
    ms = 0;
    start = NowMs();
    SocketRecord* r = TcpConnect(&a, &ms, 0, 0, 1500);
    int64_t took = NowMs() - start;
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(ms, -1);
    EXPECT_GE(took, 1490);
    EXPECT_LT(took, 3000);
    EXPECT_NE(log.Text().find("Connect failed [" + ns.peerAddr + ":" + std::to_string(kDroppedPort) + "]\n"),
              std::string::npos);
}

TEST_F(SynDropNamespace, EndpointSetsSourceAddress) {
    int fd = -1;
    {
        netns::ScopedEnter in(ns.name);
        ASSERT_TRUE(in.ok());
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Address(ns.peerAddr.c_str(), 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(fd, 4), 0);
    }
    uint16_t port = PortOf(fd);
    ASSERT_EQ(SetLocalEndpoint(ns.hostAddr.c_str()), 0);
    int32_t ms = 0;
    SocketRecord* r = TcpConnectHostTimed(ns.peerAddr.c_str(), port, &ms, 0, 0, 3000);
    ASSERT_NE(r, nullptr);
    EXPECT_GE(ms, 1);
    int s = accept(fd, nullptr, nullptr);
    ASSERT_GE(s, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    EXPECT_EQ(std::string(text), ns.hostAddr);
    EXPECT_EQ(GetLocalIpAddress(), ntohl(inet_addr(ns.hostAddr.c_str())));
    SocketClose(r);
    close(s);
    close(fd);
}

}  // namespace
