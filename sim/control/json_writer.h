// A small JSON writer for the control interface's state: objects, arrays,
// numbers, strings and booleans, written in order into one line.  Enough
// for records the program itself builds; it reads no JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vendlink::sim::control {

class JsonWriter {
public:
    JsonWriter &begin_object() { return open('{'); }
    JsonWriter &end_object() { return close('}'); }
    JsonWriter &begin_array() { return open('['); }
    JsonWriter &end_array() { return close(']'); }

    // The name of the next member of an object.
    JsonWriter &key(std::string_view name) {
        separate();
        string_body(name);
        out_ += ':';
        after_key_ = true;
        return *this;
    }
    JsonWriter &value(std::string_view s) {
        separate();
        string_body(s);
        return *this;
    }
    JsonWriter &value(const char *s) { return value(std::string_view(s)); }
    JsonWriter &value(bool b) {
        separate();
        out_ += b ? "true" : "false";
        return *this;
    }
    JsonWriter &value(int64_t n) {
        separate();
        out_ += std::to_string(n);
        return *this;
    }
    JsonWriter &value(uint64_t n) {
        separate();
        out_ += std::to_string(n);
        return *this;
    }
    JsonWriter &value(int n) { return value(static_cast<int64_t>(n)); }
    JsonWriter &value(unsigned n) { return value(static_cast<uint64_t>(n)); }
    JsonWriter &null() {
        separate();
        out_ += "null";
        return *this;
    }
    template <typename T>
    JsonWriter &member(std::string_view name, const T &v) {
        key(name);
        return value(v);
    }

    const std::string &str() const { return out_; }

private:
    JsonWriter &open(char c) {
        separate();
        out_ += c;
        first_ = true;
        return *this;
    }
    JsonWriter &close(char c) {
        out_ += c;
        first_ = false;
        return *this;
    }
    // A comma before every element but the first of its container, none
    // between a key and its value.
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_ && !out_.empty()) out_ += ',';
        first_ = false;
    }
    void string_body(std::string_view s) {
        out_ += '"';
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += ch;
            } else if (c < 0x20 || c >= 0x7F) {  // keeps the line ASCII and valid
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out_ += esc;
            } else {
                out_ += ch;
            }
        }
        out_ += '"';
    }

    std::string out_;
    bool first_ = true;
    bool after_key_ = false;
};

}  // namespace vendlink::sim::control
