/*
 * Builds and checks the frames of the service–agent channel. header, frame and greeting compose
 * bytes with ByteWriter, while parseHeader and parseGreeting read them with ByteReader and reject
 * any length that breaks its type's limit. A receiver first takes headerSize bytes and passes them
 * to parseHeader to learn how many payload bytes follow; for a greeting it then hands that payload
 * to parseGreeting.
 */
#include "packets/AgentChannelFrame.h"

#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"

namespace orvessa {

Bytes AgentChannelFrame::header(Type type, std::uint32_t length) {
  // One type byte, then the length big-endian: a 300-byte message gives 03 00 00 01 2C.
  return ByteWriter(headerSize).u8(static_cast<std::uint8_t>(type)).u32be(length).take();
}

Bytes AgentChannelFrame::frame(Type type, ByteView payload) {
  // The header is built first so the payload is appended once, right after its five bytes.
  Bytes out = header(type, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes AgentChannelFrame::greeting(std::uint16_t version) {
  const Bytes payload = ByteWriter(greetingSize).magic(greetingMagic).u16be(version).take();
  return frame(Type::greeting, payload);
}

std::optional<AgentChannelFrame::Header> AgentChannelFrame::parseHeader(ByteView data) {
  if (data.size() < headerSize) return std::nullopt;
  const ByteReader reader(data);
  // The length sits at offset 1, just after the type byte.
  const std::uint32_t length = reader.u32be(1);
  // A type byte outside the four known values matches no case and falls through to none.
  switch (static_cast<Type>(reader.u8(0))) {
    case Type::greeting:
      // A greeting's length must equal greetingSize exactly, neither shorter nor longer.
      if (length != greetingSize) return std::nullopt;
      return Header{Type::greeting, length};
    case Type::refusal:
      if (length > maxRefusalSize) return std::nullopt;
      return Header{Type::refusal, length};
    case Type::message:
      if (length > maxPayloadSize) return std::nullopt;
      return Header{Type::message, length};
    case Type::close:
      // A close frame carries no payload at all.
      if (length != 0) return std::nullopt;
      return Header{Type::close, length};
  }
  return std::nullopt;
}

std::optional<std::uint16_t> AgentChannelFrame::parseGreeting(ByteView payload) {
  // Both the exact size and the magic are checked, so the version is read only from the two bytes
  // right after the magic.
  if (payload.size() != greetingSize || !ByteReader::startsWith(payload, greetingMagic)) {
    return std::nullopt;
  }
  return ByteReader(payload).u16be(greetingMagic.size());
}

}  // namespace orvessa
