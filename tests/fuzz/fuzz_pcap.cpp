// Reading an MDB capture (PcapReader::read_buffer), turning its packets
// back into messages (pcap_to_mdb_messages) and decoding them (MdbDecoder),
// as vendbox's trace reader does with a file a user gives it.
//
// Input: the capture file itself.
// Checks: the packets read never hold more than the snapshot length or the
// file's bytes, and a file that is refused says why; every message keeps
// its bounds and decodes to a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "sim/trace/mdb_decoder.h"
#include "sim/trace/pcap.h"

using namespace vendlink::sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PcapReader reader;
    const bool ok = reader.read_buffer(data, size);
    FUZZ_CHECK(ok == reader.error().empty());
    // The file header, then a record header and the data of each packet.
    size_t total = 24;
    for (const PcapPacket &p : reader.packets()) {
        FUZZ_CHECK(p.data.size() <= reader.snaplen() && p.data.size() <= p.original_length);
        total += 16 + p.data.size();
    }
    FUZZ_CHECK(reader.packets().empty() || total <= size);

    // The base the trace reader uses: the first packet's time.
    const uint64_t base_us =
        reader.packets().empty() ? 0 : reader.packets().front().timestamp_ns / 1000;
    std::vector<MdbMessage> messages;
    std::string error;
    const bool all = pcap_to_mdb_messages(reader.packets(), base_us, &messages, &error);
    FUZZ_CHECK(all == error.empty());
    FUZZ_CHECK(messages.size() <= reader.packets().size());
    MdbDecoder decoder;
    decoder.set_show_bytes(size % 2 == 1);
    for (const MdbMessage &m : messages) {
        FUZZ_CHECK(m.bytes.size() <= kMdbMaxMessage);
        FUZZ_CHECK(!decoder.decode(m).empty());
    }
    return 0;
}
