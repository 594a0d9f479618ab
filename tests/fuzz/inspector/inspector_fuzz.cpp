// Outside bytes through the inspector's public entry points. The first byte
// picks the codec and the NAL length size; then an optional configuration
// record (its length in the next two bytes) and packets, each behind a
// two-byte length, every one copied into a buffer of its exact size so an
// over-read is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/video/bitstream_inspector.h"
#include "velio/velio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static std::unique_ptr<media::video::BitstreamInspector> storage(new media::video::BitstreamInspector);
  auto* ins = reinterpret_cast<BitstreamInspector*>(storage.get());
  const int32_t codec = (data[0] & 1) + 1;
  static constexpr uint32_t kLengths[4] = {0, 1, 2, 4};
  const uint32_t option = kLengths[(data[0] >> 1) & 3];
  size_t cfg_len = (size_t{data[1]} << 8) | data[2];
  size_t pos = 3;
  if (cfg_len > size - pos) cfg_len = size - pos;
  std::vector<uint8_t> cfg(data + pos, data + pos + cfg_len);
  pos += cfg_len;
  if (media_bitstream_inspector_init(ins, codec, cfg.empty() ? nullptr : cfg.data(),
                                     static_cast<uint32_t>(cfg.size()), option) != MEDIA_OK) {
    // Still a configured codec is needed to reach the packet path.
    if (media_bitstream_inspector_init(ins, codec, nullptr, 0, option == 0 ? 4 : option) != MEDIA_OK) return 0;
  }
  while (pos + 2 <= size) {
    size_t len = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> packet(data + pos, data + pos + len);
    pos += len;
    MediaInspectResult r;
    r.struct_size = sizeof(r);
    uint8_t empty = 0;
    media_inspect_bitstream_packet(ins, packet.empty() ? &empty : packet.data(),
                                   static_cast<uint32_t>(packet.size()), &r);
  }
  return 0;
}
