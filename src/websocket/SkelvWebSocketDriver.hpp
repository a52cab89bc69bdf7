#pragma once
// Sans-IO WebSocket protocol engine (RFC 6455 client, RFC 7692 permessage-deflate).
// Bytes from the network go in through execute(); bytes to send and protocol
// events come out through the delegate, synchronously. It never touches a socket,
// so tests feed it byte streams split any way they like.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/SkelvWebSocketError.hpp"
#include "websocket/SkelvWebSocketFrame.hpp"
#include "websocket/SkelvWebSocketMessage.hpp"
#include "websocket/SkelvWebSocketRequest.hpp"

namespace skelv {

class SkelvWebSocketDriver;
class SkelvWebSocketInflater;
class SkelvWebSocketDeflater;

class SkelvWebSocketDriverDelegate {
public:
    virtual ~SkelvWebSocketDriverDelegate() = default;
    virtual void driverDidOpen(SkelvWebSocketDriver& driver) = 0;
    /// Bytes to put on the wire, in call order.
    virtual void write(SkelvWebSocketDriver& driver, std::span<const std::uint8_t> bytes) = 0;
    virtual void didReceiveMessage(SkelvWebSocketDriver& driver, SkelvWebSocketMessage&& message) = 0;
    virtual void didReceivePing(SkelvWebSocketDriver& driver, Data&& payload) = 0;
    virtual void didReceivePong(SkelvWebSocketDriver& driver, Data&& payload) = 0;
    /// code 1005 and no reason for an empty close frame.
    virtual void didCloseWithCode(SkelvWebSocketDriver& driver, std::int64_t code,
                                  std::optional<std::string> reason) = 0;
    /// Fatal: the driver reads nothing more.
    virtual void didFailWithError(SkelvWebSocketDriver& driver, const SkelvWebSocketError& error) = 0;
};

class SkelvWebSocketDriver {
public:
    enum Mode : std::int64_t { Client = 0, Server = 1 };
    enum State : std::int64_t {
        NotStarted = 0, AwaitingHandshake = 1, FrameHeader = 2, FrameExtendedHeader = 3, FramePayload = 4
    };

    static constexpr std::size_t kMaxHandshakeLength = 16384;
    static constexpr std::uint64_t kDefaultMaxMessageLength = 16 * 1024 * 1024;

    static std::unique_ptr<SkelvWebSocketDriver> clientDriverWithRequest(const SkelvWebSocketRequest& request);
    explicit SkelvWebSocketDriver(SkelvWebSocketRequest request);
    ~SkelvWebSocketDriver();
    SkelvWebSocketDriver(const SkelvWebSocketDriver&) = delete;
    SkelvWebSocketDriver& operator=(const SkelvWebSocketDriver&) = delete;

    Mode mode() const { return Client; }
    const std::optional<std::string>& protocol() const { return _protocol; }
    State state() const { return static_cast<State>(_state); }
    bool failed() const { return _failed; }
    void setDelegate(SkelvWebSocketDriverDelegate* delegate) { _delegate = delegate; }

    /// Before start(): whether to offer permessage-deflate. After the handshake: whether it is in force.
    bool pmdEnabled() const { return _pmdEnabled; }
    void setPmdEnabled(bool enabled) { _pmdEnabled = enabled; }
    /// Largest frame, message and inflated message accepted; past it the driver fails with 1009.
    std::uint64_t maxMessageLength() const { return _maxMessageLength; }
    void setMaxMessageLength(std::uint64_t length) { _maxMessageLength = length; }
    /// Replaces the secure random source (handshake key, masking keys); for tests.
    using RandomSource = std::function<void(std::uint8_t*, std::size_t)>;
    void setRandomSource(RandomSource source) { _random = std::move(source); }

    /// Writes the upgrade request.
    void start();
    /// Consumes a prefix of the bytes; the rest must be offered again with more later.
    std::int64_t execute(const std::uint8_t* bytes, std::size_t maxLength);

    void sendText(std::string_view text);
    void sendBinary(std::span<const std::uint8_t> data);
    void sendPing(std::span<const std::uint8_t> data);
    void sendPong(std::span<const std::uint8_t> data);
    void sendCloseCode(std::int64_t code, std::optional<std::string_view> reason);

    void failWithErrorCode(std::int64_t code, std::string_view reason);
    void failWithError(const SkelvWebSocketError& error);

    static std::string acceptHeaderForKey(const std::string& key);
    static std::string base64EncodedData(std::span<const std::uint8_t> data);
    const std::string& handshakeSecKey() const { return _handshakeSecKey; }

    std::vector<std::string> pmdExtensionsHeaderComponents() const;
    bool pmdConfigureWithExtensionsHeaderComponents(const std::vector<std::string>& components);
    std::int64_t pmdClientWindowBits() const { return _pmdClientWindowBits; }
    std::int64_t pmdServerWindowBits() const { return _pmdServerWindowBits; }
    bool pmdClientNoContextTakeover() const { return _pmdClientNoContextTakeover; }
    bool pmdServerNoContextTakeover() const { return _pmdServerNoContextTakeover; }

private:
    std::int64_t readBytes(const std::uint8_t* bytes, std::size_t length, SkelvWebSocketError* error);
    std::int64_t readHandshakeResponse(const std::uint8_t* bytes, std::size_t length,
                                       SkelvWebSocketError* error);
    std::int64_t readFrameHeader(const std::uint8_t* bytes, std::size_t length, SkelvWebSocketError* error);
    std::int64_t readFrameExtendedHeader(const std::uint8_t* bytes, std::size_t length,
                                         SkelvWebSocketError* error);
    std::int64_t readFramePayload(const std::uint8_t* bytes, std::size_t length, SkelvWebSocketError* error);
    bool payloadLengthKnown(SkelvWebSocketError* error);
    bool validateText(std::size_t from, bool messageComplete, SkelvWebSocketError* error);
    bool isCompressed(const SkelvWebSocketFrame& frame) const;
    bool processFramesAndDelegate(SkelvWebSocketError* error);
    void writeHandshakeRequest();
    void writeMessageWithOpCode(std::uint8_t opcode, std::span<const std::uint8_t> data);
    void randomBytes(std::uint8_t* bytes, std::size_t length);

    SkelvWebSocketRequest _request;
    std::int64_t _state = NotStarted;
    bool _failed = false;
    bool _closeReceived = false;
    std::string _handshakeSecKey;
    std::size_t _handshakeScanned = 0;
    std::optional<SkelvWebSocketFrame> _initialFrame;  // first frame of the message in progress
    SkelvWebSocketFrame _frame;                        // frame being read
    Data _messageBuffer;
    Data _controlBuffer;
    bool _inflateStarted = false;
    bool _pmdOffered = false;
    bool _pmdEnabled = true;
    std::int64_t _pmdClientWindowBits = -11;
    bool _pmdClientNoContextTakeover = false;
    std::int64_t _pmdServerWindowBits = -11;
    bool _pmdServerNoContextTakeover = false;
    std::unique_ptr<SkelvWebSocketInflater> _inflater;
    std::unique_ptr<SkelvWebSocketDeflater> _deflater;
    std::uint32_t _utf8DecoderState = 0;
    std::uint32_t _utf8DecoderCodePoint = 0;
    SkelvWebSocketDriverDelegate* _delegate = nullptr;
    std::optional<std::string> _protocol;
    std::uint64_t _maxMessageLength = kDefaultMaxMessageLength;
    RandomSource _random;
    std::array<std::uint8_t, 256> _randomPool{};
    std::size_t _randomPoolUsed = 256;
    Data _scratch;  // masked payload being written
};

/// XORs src with the 4-byte masking key into dst (RFC 6455 section 5.3); dst may equal src.
void SkelvWebSocketMask(std::uint8_t* dst, const std::uint8_t* src, std::size_t length,
                        const std::uint8_t key[4]);

}  // namespace skelv
