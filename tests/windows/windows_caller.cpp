// A Windows program that calls the service for the black-box suite under Wine. Wine's TCP table
// names the owning process of a Windows program's connection only: the Linux test programs'
// connections have none there, and the service refuses them on every route that touches the card,
// as it must refuse a caller it cannot name. So under Wine the suite's connections come through
// this relay: it listens on the relay port (127.0.0.1 and ::1) and carries each connection's bytes,
// both ways, over a connection of its own to the service on 127.0.0.1 (Wine names no owner of an
// IPv6 connection). Each end's closing, half or whole, is passed on to the other.
//   windows_caller.exe <relay port> <service port>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

unsigned short servicePort = 4001;

SOCKET listenOn(int family, unsigned short port) {
    const SOCKET listener = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return listener;
    BOOL exclusive = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_storage address{};
    int length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        DWORD v6Only = 1;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only), sizeof v6Only);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, SOMAXCONN) != 0) {
        closesocket(listener);
        return INVALID_SOCKET;
    }
    return listener;
}

SOCKET connectToService() {
    const SOCKET service = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (service == INVALID_SOCKET) return service;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(servicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(service, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(service);
        return INVALID_SOCKET;
    }
    BOOL noDelay = TRUE;
    setsockopt(service, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    return service;
}

// Carries from one end to the other until from ends; true when it ended by closing (its sending
// half), false on an error, which the caller passes on as a reset.
bool pump(SOCKET from, SOCKET to) {
    char buffer[16384];
    for (;;) {
        const int got = recv(from, buffer, sizeof buffer, 0);
        if (got == 0) {
            shutdown(to, SD_SEND);
            return true;
        }
        if (got < 0) return false;
        for (int sent = 0; sent < got;) {
            const int now = send(to, buffer + sent, got - sent, 0);
            if (now <= 0) return false;
            sent += now;
        }
    }
}

void resetClose(SOCKET socket) {
    const linger now{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
    closesocket(socket);
}

void relay(SOCKET client) {
    BOOL noDelay = TRUE;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    const SOCKET service = connectToService();
    if (service == INVALID_SOCKET) {
        resetClose(client);
        return;
    }
    bool upClean = true;
    std::thread up([&] {
        upClean = pump(client, service);
        if (!upClean) shutdown(service, SD_BOTH);  // wakes the other direction
    });
    const bool downClean = pump(service, client);
    if (!downClean) shutdown(client, SD_BOTH);
    up.join();
    if (upClean && downClean) {
        closesocket(client);
        closesocket(service);
        return;
    }
    resetClose(client);
    resetClose(service);
}

void acceptOn(SOCKET listener) {
    for (;;) {
        const SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        std::thread(relay, client).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: windows_caller <relay port> <service port>\n");
        return 2;
    }
    const auto relayPort = static_cast<unsigned short>(std::atoi(argv[1]));
    servicePort = static_cast<unsigned short>(std::atoi(argv[2]));
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    const SOCKET v4 = listenOn(AF_INET, relayPort);
    if (v4 == INVALID_SOCKET) return 1;
    std::vector<std::thread> acceptors;
    const SOCKET v6 = listenOn(AF_INET6, relayPort);
    if (v6 != INVALID_SOCKET) acceptors.emplace_back(acceptOn, v6);
    acceptOn(v4);
}
