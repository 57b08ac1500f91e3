// DNS SRV lookup through the system resolver (libresolv).

#include "core/net/net.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

namespace mc::net {

std::vector<SrvRecord> parseSrvAnswer(const unsigned char* msg, int len) {
    std::vector<SrvRecord> out;
    ns_msg handle;
    if (!msg || len <= 0 || ns_initparse(msg, len, &handle) != 0) return out;
    int count = ns_msg_count(handle, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) break;
        if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
        const unsigned char* rd = ns_rr_rdata(rr);
        SrvRecord r;
        r.priority = ns_get16(rd);
        r.weight = ns_get16(rd + 2);
        r.port = ns_get16(rd + 4);
        char target[NS_MAXDNAME];
        // the target may point back into the message (name compression)
        if (dn_expand(ns_msg_base(handle), ns_msg_end(handle), rd + 6, target, sizeof target) < 0) continue;
        r.host = target;
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<SrvRecord> resolveSrv(const std::string& name) {
    // a resolver state of our own: res_query's shared one is not ours to reconfigure
    struct __res_state st {};
    if (res_ninit(&st) != 0) {
        res_nclose(&st);
        return std::nullopt;
    }
    unsigned char answer[NS_MAXMSG];
    int n = res_nquery(&st, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    res_nclose(&st);
    if (n <= 0) return std::nullopt;
    return chooseSrv(parseSrvAnswer(answer, n));
}

} // namespace mc::net
