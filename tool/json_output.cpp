/*
 * Builds JSON by hand as text, without a JSON library. The channel list is assembled from one
 * object per port, and the error objects are separate one-line texts. Strings from outside go
 * through jsonString for quoting, while numbers and hex digits are formatted directly. Names are
 * checked as UTF-8 before they are quoted, because the quoting step passes high bytes on as they
 * are.
 */
#include "json_output.h"

#include <cstdio>
#include <cstring>

#include "channel_info.h"
#include "utf8.h"

namespace qvj::tool {

std::string jsonString(const char* bytes, size_t maxLength) {
    std::string out = "\"";
    for (size_t i = 0; i < maxLength && bytes[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string errorMessageObject(std::string_view message) {
    return "{\"status\":\"error\",\"message\":" +
           jsonString(std::string(message).c_str(), message.size()) + "}\n";
}

std::string errorCodeObject(uint32_t code) {
    char text[64];
    std::snprintf(text, sizeof text, "{\"status\":\"error\",\"code\":%lu}\n",
                  static_cast<unsigned long>(code));
    return text;
}

std::string_view modelName(const ChannelInfo& info) {
    const void* nul = std::memchr(info.modelName, '\0', sizeof info.modelName);
    const size_t length = nul != nullptr
                              ? static_cast<size_t>(static_cast<const char*>(nul) - info.modelName)
                              : sizeof info.modelName;
    return {info.modelName, length};
}

std::string channelObject(const ChannelInfo& info) {
    const std::string uid = channelUidText(info).substr(0, kDeviceKeyLength);
    // Room for 32 hex digits and a NUL, so for 16 serial bytes at most. Each round writes two
    // digits and a NUL, which the next round overwrites; the cast to uint8_t keeps a negative char
    // from printing as FFFFFFxx.
    char serial[33];
    for (size_t i = 0; i < sizeof info.serialNumber; ++i)
        std::snprintf(serial + 2 * i, 3, "%02X",
                      static_cast<unsigned>(static_cast<uint8_t>(info.serialNumber[i])));
    char tail[256];
    std::snprintf(tail, sizeof tail,
                  "\"port\":%u,\"vid\":%u,\"pid\":%u,\"cap\":%u,\"firmware\":\"%u.%u.%u.%u\",\"sn_"
                  "hex\":\"%s\"}",
                  unsigned{info.port}, unsigned{info.vendorId}, unsigned{info.productId},
                  unsigned{info.capabilities}, unsigned{info.firmware[0]},
                  unsigned{info.firmware[1]}, unsigned{info.firmware[2]},
                  unsigned{info.firmware[3]}, serial);
    return "{\"uid\":\"" + uid +
           "\",\"name\":" + jsonString(info.modelName, sizeof info.modelName) + "," + tail;
}

bool buildChannelDocument(const std::vector<ChannelInfo>& channels, std::string& document) {
    document.clear();
    std::string text =
        "{\"schema\":\"quarvis-j2534-channels-v1\",\"status\":\"ok\",\"hardware_opened\":false,"
        "\"channels\":[";
    bool first = true;
    for (const ChannelInfo& info : channels) {
        const std::string_view name = modelName(info);
        // One bad name rejects the whole list, and the caller's document stays empty because it is
        // assigned only after the loop.
        if (name.empty() || !isStrictUtf8(name)) return false;
        if (!first) text += ',';
        first = false;
        text += channelObject(info);
    }
    text += "]}\n";
    document = std::move(text);
    return true;
}

}  // namespace qvj::tool
