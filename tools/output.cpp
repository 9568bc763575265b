#include "tools/output.h"

#include <algorithm>
#include <cstdio>

namespace vendlink::tools {

std::string money(int64_t amount, unsigned decimals) {
    decimals = std::min(decimals, 9u);
    const uint64_t magnitude =
        amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    uint64_t unit = 1;
    for (unsigned i = 0; i < decimals; ++i) unit *= 10;
    const char *sign = amount < 0 ? "-" : "";
    char text[48];
    if (decimals == 0)
        std::snprintf(text, sizeof text, "%s%llu", sign, static_cast<unsigned long long>(magnitude));
    else
        std::snprintf(text, sizeof text, "%s%llu.%0*llu", sign,
                      static_cast<unsigned long long>(magnitude / unit), static_cast<int>(decimals),
                      static_cast<unsigned long long>(magnitude % unit));
    return text;
}

std::vector<std::string> PollFilter::pass(const std::string &line) {
    static const std::string kFrom = "VMC -> ", kPoll = " POLL";
    std::vector<std::string> out;
    if (!on_) {
        out.push_back(line);
        return out;
    }
    const size_t from = line.find(kFrom);
    if (from != std::string::npos && line.ends_with(kPoll)) {
        if (!held_.empty()) out.push_back(held_);
        held_ = line;
        const size_t name = from + kFrom.size();
        held_ack_ = line.substr(name, line.size() - kPoll.size() - name) + " -> VMC ACK";
        return out;
    }
    if (!held_.empty() && line.ends_with(held_ack_)) {
        held_.clear();
        return out;
    }
    if (!held_.empty()) out.push_back(held_);
    held_.clear();
    out.push_back(line);
    return out;
}

}  // namespace vendlink::tools
