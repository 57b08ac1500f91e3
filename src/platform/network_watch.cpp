/*
 * Subscribes a non-blocking routing socket to link, address and route messages, then answers each
 * poll by emptying its queue without parsing anything. The descriptor is the only state: -1 after
 * a failed socket or bind, which makes changed() a constant false.
 */
#include "platform/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mc::platform {

NetworkWatch::NetworkWatch() {
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
    }
}

NetworkWatch::~NetworkWatch() {
    if (fd >= 0) ::close(fd);
}

bool NetworkWatch::changed() {
    if (fd < 0) return false;
    bool any = false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            any = true;
            continue;
        }
        // Messages lost to a full socket were changes too.
        if (n < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // An empty queue (EAGAIN) is the usual way out, so a burst of messages counts as one
        // change.
        return any;
    }
}

} // namespace mc::platform
