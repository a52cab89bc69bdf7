/*
 * Runs one client WebSocket connection on a strand of the shared network thread. The public
 * SkelvWebSocket forwards each call into Impl through executeWork, which posts it to the strand
 * with a strong reference, so Impl can outlive its owner while work is pending. Impl resolves the
 * host, connects TCP, optionally does a TLS handshake, then pumps bytes between the socket and
 * SkelvWebSocketDriver. The driver hands back frames to send through write() and reports parsed
 * events through the driver-delegate methods. Delegate callbacks are posted to a delegate queue
 * only while the owner exists, and _reported allows at most one fail or close report.
 */
#include "websocket/SkelvWebSocket.hpp"

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <openssl/x509v3.h>

#include <atomic>
#include <cassert>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "core/Log.hpp"
#include "websocket/SkelvWebSocketBuffer.hpp"
#include "websocket/SkelvWebSocketDriver.hpp"
#include "websocket/SkelvWebSocketNetworkThread.hpp"
#include "websocket/SkelvWebSocketTesting.hpp"

namespace skelv {
namespace {

using tcp = asio::ip::tcp;

// Atomic because setMainContext and mainContext may run on different threads. It stays null until
// one of them installs a context.
std::atomic<asio::io_context*> gMainContext{nullptr};

// Each read asks for at most this many bytes into _readChunk, which is reused for every read.
constexpr std::size_t kReadChunk = 65536;
// How long closeWithCode waits for the close exchange before it drops the connection and reports
// an unclean close.
constexpr auto kCloseTimeout = std::chrono::seconds(30);

// Keeps the category name as the domain and the OS or library error number as the code, so a
// refused connection reports its own number and message.
SkelvWebSocketError transportError(const std::error_code& ec) {
    return SkelvWebSocketError{ec.category().name(), ec.value(), ec.message()};
}

}  // namespace

class SkelvWebSocket::Impl : public SkelvWebSocketDriverDelegate, public std::enable_shared_from_this<Impl> {
public:
    // Members are built in declaration order, not initializer order. _request is declared before
    // _driver, so the driver already sees the moved-in request. _strand is declared before the
    // resolver and timers that bind to it.
    explicit Impl(SkelvWebSocketRequest request)
        : _request(std::move(request)),
          _strand(asio::make_strand(SkelvWebSocketNetworkThread::sharedNetworkThread().runLoop())),
          _driver(SkelvWebSocketDriver::clientDriverWithRequest(_request)),
          _resolver(_strand),
          _timeoutTimer(_strand),
          _closeTimer(_strand) {
        // The driver reports back through this raw pointer. It is owned by _driver, so it cannot
        // outlive Impl.
        _driver->setDelegate(this);
        // An unparsable URL leaves _url empty and _secure false. The failure is only reported when
        // connect() runs.
        _url = SkelvURL::parse(_request.url);
        _secure = _url && _url->isSecure();
    }

    // --- Set from the owner's thread -------------------------------------------------------------

    std::weak_ptr<SkelvWebSocket> _owner;
    mutable std::mutex _mutex;  // guards the fields below, read from other threads
    std::weak_ptr<SkelvWebSocketDelegate> _delegate;
    // At most one of _delegate and _rawDelegate is set, because each setDelegate overload clears
    // the other. An expired weak delegate therefore yields no call.
    SkelvWebSocketDelegate* _rawDelegate = nullptr;
    // Null means callbacks go to mainContext().
    asio::io_context* _delegateQueue = nullptr;
    // Set by the owner's destructor. After that, executeDelegate posts nothing.
    bool _ownerGone = false;
    std::optional<std::string> _protocol;
    bool _pmdNegotiated = false;
    // Atomic because the public readyState() and closeWithCode read it off the strand. The values
    // are ordered, so ">= Closing" means Closing or Closed.
    std::atomic<std::int64_t> _readyState{Connecting};
    // Set by open(), or by a close before open. requireNotOpened and open() test it.
    std::atomic<bool> _opened{false};

    // Settings, fixed at open().
    std::uint64_t _maxMessageLength = SkelvWebSocketDriver::kDefaultMaxMessageLength;
    bool _pmdEnabled = true;
    std::vector<std::string> _caFiles;
    // When true, TLS makes no certificate or host-name check.
    bool _allowAllCertificates = false;
    int _failWriteAt = 0;  // test seam: the Nth write fails

    // --- Work queue (strand) only ------------------------------------------------------------------

    SkelvWebSocketRequest _request;
    std::optional<SkelvURL> _url;
    asio::strand<asio::io_context::executor_type> _strand;
    std::unique_ptr<SkelvWebSocketDriver> _driver;
    // Holds bytes the driver has not consumed yet, such as a partial frame, until more bytes
    // arrive.
    SkelvWebSocketBuffer _inputBuffer;
    // Bytes produced by the driver that have not yet been handed to a write.
    SkelvWebSocketBuffer _outputBuffer;
    // Must stay unchanged until didWrite runs, because async_write reads from it in the meantime.
    std::vector<std::uint8_t> _writing;  // bytes of the write in flight
    std::vector<std::uint8_t> _readChunk = std::vector<std::uint8_t>(kReadChunk);
    tcp::resolver _resolver;
    std::unique_ptr<asio::ssl::context> _tlsContext;
    // didResolve creates exactly one of _tls and _tcp, depending on _secure. lowestLayer picks
    // whichever exists.
    std::unique_ptr<asio::ssl::stream<tcp::socket>> _tls;
    std::unique_ptr<tcp::socket> _tcp;
    asio::steady_timer _timeoutTimer;
    asio::steady_timer _closeTimer;
    bool _secure = false;
    // True once TCP is connected and any TLS handshake has finished. Output is only written while
    // it is true.
    bool _streamOpen = false;
    // Once set, every pending completion handler returns early, and write() drops further output.
    bool _disconnected = false;
    // Requests that the connection end once queued output is flushed. write() ignores any driver
    // output after it is set.
    bool _closeWhenFinishedOutput = false;
    // Marks the close as completed, so pumpOutput does not report it a second time.
    bool _sentClose = false;
    bool _failed = false;
    bool _reported = false;  // a fail or close callback was posted
    // Keeps pumpInput from running nested.
    bool _pumpingInput = false;
    // True while an async_write is outstanding, so at most one write is in flight.
    bool _pumpingOutput = false;
    // Zero means no close code is recorded. didRead and streamEnded read a nonzero value as "a
    // close is under way".
    std::int64_t _closeCode = 0;
    std::optional<std::string> _closeReason;
    // Held in ping order. Each incoming pong takes the oldest handler.
    std::deque<std::function<void(const Data&)>> _pingHandlers;
    int _writeCount = 0;

    template <class F>
    void executeWork(F&& work) {
        // The strand serializes all posted work, so the strand-only fields below need no lock.
        asio::post(_strand, [self = shared_from_this(), work = std::forward<F>(work)]() mutable { work(*self); });
    }

    // --- Delegate dispatch ---------------------------------------------------------------------------

    template <class F>
    void executeDelegate(F&& call) {
        // Posted under the lock: once the owner is gone its queue may be gone too.
        std::lock_guard outer(_mutex);
        // Checked under the same lock the destructor sets it with, so nothing is posted after the
        // owner has gone.
        if (_ownerGone) return;
        // The queue is chosen at post time, so setDelegateQueue only affects later callbacks.
        asio::io_context* queue = _delegateQueue ? _delegateQueue : &SkelvWebSocket::mainContext();
        asio::post(*queue, [self = shared_from_this(), call = std::forward<F>(call)]() mutable {
            // The owner is locked on the delegate queue. A socket destroyed after posting
            // therefore gets no callback.
            auto owner = self->_owner.lock();
            if (!owner) return;  // the socket is gone: nobody to tell
            SkelvWebSocketDelegate* delegate;
            std::shared_ptr<SkelvWebSocketDelegate> strong;
            {
                // setDelegate may run on other threads, so the delegate is read under the lock.
                // The strong pointer keeps a weak delegate alive for the call.
                std::lock_guard lock(self->_mutex);
                strong = self->_delegate.lock();
                delegate = strong ? strong.get() : self->_rawDelegate;
            }
            // The call is made outside the lock. A delegate can then call protocol() or
            // setDelegate from inside a callback without deadlocking.
            if (delegate) call(*delegate, *owner);
        });
    }

    void notifyDelegateDidOpen() {
        executeDelegate([](SkelvWebSocketDelegate& d, SkelvWebSocket& s) { d.didOpen(s); });
    }
    void notifyDelegateDidFailWithError(SkelvWebSocketError error) {
        // The first fail or close wins and later ones are dropped. The delegate sees at most one
        // end-of-connection callback.
        if (_reported) return;
        _reported = true;
        executeDelegate([error = std::move(error)](SkelvWebSocketDelegate& d, SkelvWebSocket& s) {
            d.didFailWithError(s, error);
        });
    }
    void notifyDelegateDidCloseWithCode(std::int64_t code, std::optional<std::string> reason, bool wasClean) {
        if (_reported) return;
        _reported = true;
        executeDelegate([code, reason = std::move(reason), wasClean](SkelvWebSocketDelegate& d, SkelvWebSocket& s) {
            d.didCloseWithCode(s, code, reason, wasClean);
        });
    }

    // --- Connection ------------------------------------------------------------------------------------

    void open() {
        // These settings are copied on the strand after open() has set _opened. From that point
        // the setters throw instead of changing them.
        _driver->setMaxMessageLength(_maxMessageLength);
        _driver->setPmdEnabled(_pmdEnabled);
        connect();
    }

    void connect() {
        _driver->start();  // the upgrade request waits in the output queue
        // A timeout of zero or less means no connect timeout. For example, 2.5 becomes 2.5 seconds
        // of steady_clock time.
        if (_request.timeoutInterval > 0) {
            _timeoutTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(_request.timeoutInterval)));
            // Held weakly, so a pending timer does not keep Impl alive. When disconnect cancels
            // it, the handler gets an error code and returns.
            _timeoutTimer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
                auto self = weak.lock();
                if (ec || !self) return;
                // Fires only while the handshake is unfinished, because driverDidOpen cancels the
                // timer.
                if (self->_readyState == Connecting) self->failWithCode(1, "Timed out.");
            });
        }
        // This check comes after the timer is armed. Failing here disconnects, since the stream is
        // not open, and that cancels the timer.
        if (!_url) {
            failWithError(SkelvWebSocketError::make(2, "Invalid URL"));
            return;
        }
        const std::uint16_t port = _url->port.value_or(0) != 0 ? *_url->port : (_secure ? 443 : 80);
        _resolver.async_resolve(_url->host, std::to_string(port),
                                [self = shared_from_this()](const std::error_code& ec, tcp::resolver::results_type r) {
                                    self->didResolve(ec, std::move(r));
                                });
    }

    void didResolve(const std::error_code& ec, tcp::resolver::results_type results) {
        // disconnect may have run while the resolve was pending, for example after a close, a
        // timeout or owner destruction. Every completion handler checks this first.
        if (_disconnected) return;
        if (ec) return failWithError(transportError(ec));
        if (_secure) {
            try {
                // asio's ssl calls throw std::system_error on failure, for example for an
                // unreadable CA file. The failure is reported rather than thrown.
                setUpTls();
            } catch (const std::system_error& e) {
                return failWithError(SkelvWebSocketError{e.code().category().name(), e.code().value(),
                                                         std::string("TLS set-up failed: ") + e.what()});
            }
        } else {
            _tcp = std::make_unique<tcp::socket>(_strand);
        }
        // async_connect tries each resolved endpoint in turn until one connects.
        asio::async_connect(lowestLayer(), results,
                            [self = shared_from_this()](const std::error_code& e, const tcp::endpoint&) {
                                self->didConnect(e);
                            });
    }

    // Requires _tls or _tcp to exist. didResolve creates one before any caller needs it, and
    // disconnect checks first.
    tcp::socket& lowestLayer() { return _tls ? _tls->next_layer() : *_tcp; }

    void setUpTls() {
        _tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        // With SSLv2, SSLv3, TLS 1.0 and TLS 1.1 turned off, only TLS 1.2 and later can be
        // negotiated.
        _tlsContext->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                 asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                 asio::ssl::context::no_tlsv1_1);
        if (_allowAllCertificates) {
            log::warning("SkelvWebSocket: debug mode allowing all SSL certificates");
            _tlsContext->set_verify_mode(asio::ssl::verify_none);
        } else {
            _tlsContext->set_default_verify_paths();
            // The system store is trusted, plus each file added through addTrustedCertificateFile.
            for (const auto& file : _caFiles) _tlsContext->load_verify_file(file);
            _tlsContext->set_verify_mode(asio::ssl::verify_peer);
        }
        _tls = std::make_unique<asio::ssl::stream<tcp::socket>>(_strand, *_tlsContext);
        if (!_allowAllCertificates) {
            _tls->set_verify_callback(
                [check = asio::ssl::host_name_verification(_url->host)](bool preverified,
                                                                        asio::ssl::verify_context& ctx) mutable {
                    const bool ok = check(preverified, ctx);
                    // Name the reason, or OpenSSL reports an "unspecified" failure.
                    if (preverified && !ok) X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
                    return ok;
                });
        }
        // Server name indication, for names only (RFC 6066 section 3).
        std::error_code ec;
        asio::ip::make_address(_url->host, ec);
        if (ec) {
            SSL_ctrl(_tls->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(_url->host.c_str()));
        }
    }

    void didConnect(const std::error_code& ec) {
        if (_disconnected) return;
        if (ec) return failWithError(transportError(ec));
        // Turns off Nagle's algorithm, so small frames are sent at once.
        lowestLayer().set_option(tcp::no_delay(true));
        if (!_tls) return streamDidOpen();
        _tls->async_handshake(asio::ssl::stream_base::client,
                              [self = shared_from_this()](const std::error_code& e) { self->didHandshakeTls(e); });
    }

    void didHandshakeTls(const std::error_code& ec) {
        if (_disconnected) return;
        if (ec) {
            // When verification caused the handshake failure, the message names the certificate
            // problem instead of the generic TLS error text.
            const long verify = SSL_get_verify_result(_tls->native_handle());
            if (verify != X509_V_OK) {
                return failWithError(SkelvWebSocketError{
                    ec.category().name(), ec.value(),
                    "TLS certificate verification failed for " + _url->host + ": " +
                        X509_verify_cert_error_string(verify)});
            }
            return failWithError(transportError(ec));
        }
        streamDidOpen();
    }

    void streamDidOpen() {
        _streamOpen = true;
        // Flushes the upgrade request queued by driver->start(), then starts the read loop.
        pumpOutput();
        startReading();
    }

    void disconnect() {
        // Runs at most once. Later calls do nothing.
        if (_disconnected) return;
        _disconnected = true;
        _streamOpen = false;
        std::error_code ignored;
        _resolver.cancel();
        if (_tls || _tcp) {
            // Errors are ignored. Closing makes pending reads and writes complete, and their
            // handlers return because _disconnected is already set.
            lowestLayer().shutdown(tcp::socket::shutdown_both, ignored);
            lowestLayer().close(ignored);
        }
        // Cancelled timers call their handlers with an error code, so they do nothing.
        _timeoutTimer.cancel();
        _closeTimer.cancel();
    }

    void disconnectGracefully() {
        // The actual disconnect happens in pumpOutput, once the buffer is empty and no write is in
        // flight.
        _closeWhenFinishedOutput = true;
        pumpOutput();
    }

    // --- Input ----------------------------------------------------------------------------------------

    void startReading() {
        // Each successful read schedules the next one from didRead, until the stream closes or is
        // disconnected.
        if (!_streamOpen || _disconnected) return;
        auto handler = [self = shared_from_this()](const std::error_code& ec, std::size_t n) { self->didRead(ec, n); };
        if (_tls) {
            _tls->async_read_some(asio::buffer(_readChunk), std::move(handler));
        } else {
            _tcp->async_read_some(asio::buffer(_readChunk), std::move(handler));
        }
    }

    void didRead(const std::error_code& ec, std::size_t n) {
        if (_disconnected) return;
        if (ec) {
            // A peer closing TCP, and a TLS stream ending without close_notify, both count as a
            // stream end rather than an error.
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return streamEnded();
            if (_closeWhenFinishedOutput || _closeCode != 0) return streamEnded();  // closing anyway
            // The connection is failing, so partial input is thrown away.
            _inputBuffer.reset();
            return failWithError(transportError(ec));
        }
        pumpInput(_readChunk.data(), n);
        startReading();
    }

    void pumpInput(const std::uint8_t* bytes, std::size_t n) {
        // From Closing on, incoming bytes are no longer parsed. The close then completes when the
        // stream ends or the output drains.
        if (_readyState >= Closing || _pumpingInput) return;
        _pumpingInput = true;
        // Fast path: with nothing buffered, the driver parses straight from the read chunk. Only
        // the unconsumed tail is stored; for example, 100 bytes read with 60 consumed stores 40.
        if (!_inputBuffer.hasBytesAvailable()) {
            // A negative result from execute counts as nothing consumed.
            const auto consumed = static_cast<std::size_t>(std::max<std::int64_t>(0, _driver->execute(bytes, n)));
            if (consumed < n) _inputBuffer.appendBytes(bytes + consumed, n - consumed);
        } else {
            _inputBuffer.appendBytes(bytes, n);
        }
        // Keeps feeding buffered bytes while the driver makes progress. It stops on an incomplete
        // frame (nothing consumed), on driver failure, or on reaching Closing.
        while (_inputBuffer.hasBytesAvailable() && _readyState < Closing && !_driver->failed()) {
            const auto consumed = _driver->execute(_inputBuffer.bytes(), _inputBuffer.bytesAvailable());
            if (consumed < 1) break;
            _inputBuffer.setOffset(_inputBuffer.offset() + consumed);
        }
        _inputBuffer.compact();
        _pumpingInput = false;
    }

    void streamEnded() {
        // A close frame arrived or we are closing: the end of the stream completes the close.
        if ((_closeCode != 0 || _closeWhenFinishedOutput) && !_failed) {
            // Marking the close as sent also stops pumpOutput from reporting it again.
            _sentClose = true;
            disconnect();
            notifyDelegateDidCloseWithCode(_closeCode, _closeReason, true);
            return;
        }
        // Otherwise the stream ended unexpectedly. A failure is reported unless a close was
        // already sent or a failure recorded.
        _readyState = Closed;
        if (!_sentClose && !_failed) {
            _failed = true;
            disconnect();
            notifyDelegateDidFailWithError(SkelvWebSocketError::make(3, "Input stream end encountered"));
        }
    }

    // --- Output ---------------------------------------------------------------------------------------

    void pumpOutput() {
        // Nothing is written before the stream opens, so bytes wait in _outputBuffer. Nothing is
        // written after disconnect either.
        if (_pumpingOutput || !_streamOpen || _disconnected) return;
        if (_outputBuffer.hasBytesAvailable()) {
            _pumpingOutput = true;
            // Everything buffered goes out as one async_write. Driver output produced meanwhile
            // collects in _outputBuffer until didWrite.
            _writing.assign(_outputBuffer.bytes(), _outputBuffer.bytes() + _outputBuffer.bytesAvailable());
            _outputBuffer.setOffset(_outputBuffer.offset() + static_cast<std::int64_t>(_writing.size()));
            _outputBuffer.compact();
            auto handler = [self = shared_from_this()](const std::error_code& ec, std::size_t) { self->didWrite(ec); };
            // With _failWriteAt set to 3, the third write is never sent. Its handler runs on the
            // strand with broken_pipe, as a failed write would. Zero disables this.
            if (_failWriteAt != 0 && ++_writeCount == _failWriteAt) {
                asio::post(_strand, [handler]() { handler(asio::error::broken_pipe, 0); });
            } else if (_tls) {
                asio::async_write(*_tls, asio::buffer(_writing), std::move(handler));
            } else {
                asio::async_write(*_tcp, asio::buffer(_writing), std::move(handler));
            }
            return;
        }
        // With the buffer empty and no write in flight, a graceful close ends here. It reports a
        // clean close unless a failure was already reported.
        if (_closeWhenFinishedOutput && !_sentClose) {
            _sentClose = true;
            disconnect();
            if (!_failed) notifyDelegateDidCloseWithCode(_closeCode, _closeReason, true);
        }
    }

    void didWrite(const std::error_code& ec) {
        // Cleared before the disconnected check, so the flag cannot stay set.
        _pumpingOutput = false;
        if (_disconnected) return;
        if (ec) {
            _failed = true;
            disconnect();
            notifyDelegateDidFailWithError(SkelvWebSocketError::make(3, "Failed to write to output stream"));
            return;
        }
        // After a write that grew the buffer past 1 MiB of capacity, the memory is released
        // instead of kept at its peak.
        if (_writing.capacity() > (1u << 20)) std::vector<std::uint8_t>().swap(_writing);
        // Sends output queued during this write, or finishes a graceful close.
        pumpOutput();
    }

    // --- Failure and close ------------------------------------------------------------------------------

    void failWithCode(std::int64_t code, std::string_view reason) {
        failWithError(SkelvWebSocketError::make(code, reason));
    }

    void failWithError(const SkelvWebSocketError& error) {
        // WebSocket close codes 1002 (protocol error) and 1009 (message too big) do not fail the
        // connection. They send a close frame and end once it flushes, and _failed stays clear, so
        // the delegate gets a clean close with that code.
        if (error.isWebSocketDomain() && (error.code == 1002 || error.code == 1009)) {
            // Protocol errors close with their code and text as the reason (RFC 6455 section 7.1.7).
            _closeCode = error.code;
            // A close reason is limited to 123 bytes, so the text is cut to that length.
            _closeReason = error.localizedDescription.substr(0, 123);
            closeWithCode(_closeCode, _closeReason);
            disconnectGracefully();
            return;
        }
        // A connection that is already Closed is not failed again.
        if (_readyState == Closed) return;
        _failed = true;
        _readyState = Closed;
        notifyDelegateDidFailWithError(error);
        // An open stream first flushes queued output, then disconnects. _failed is already set, so
        // that flush reports nothing more.
        if (_streamOpen) {
            disconnectGracefully();
        } else {
            disconnect();
        }
    }

    void closeWithCode(std::int64_t code, const std::optional<std::string>& reason) {
        // Repeated closes are ignored.
        if (_readyState >= Closing) return;
        const bool wasConnecting = _readyState == Connecting;
        _readyState = Closing;
        // No close frame is sent before the handshake completes.
        if (!wasConnecting) _driver->sendCloseCode(code, reason);
        disconnectGracefully();
        // If the exchange has not finished within kCloseTimeout, the timer drops the connection.
        _closeTimer.expires_after(kCloseTimeout);
        _closeTimer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->_readyState >= Closed) return;
            // The close exchange stalled: drop the connection, and say so if nothing was said yet.
            self->disconnect();
            self->notifyDelegateDidCloseWithCode(self->_closeCode, self->_closeReason, false);
        });
    }

    // --- Driver delegate ------------------------------------------------------------------------------

    void driverDidOpen(SkelvWebSocketDriver& driver) override {
        // protocol() and perMessageDeflateNegotiated() read these fields from other threads, so
        // they are written under the lock.
        assert(_readyState == Connecting && "Ready state must be connecting to become open");
        {
            std::lock_guard lock(_mutex);
            _protocol = driver.protocol();
            _pmdNegotiated = driver.pmdEnabled();
        }
        // The handshake is done, so the connect timeout must not fire.
        _timeoutTimer.cancel();
        _readyState = Open;
        notifyDelegateDidOpen();
    }

    void write(SkelvWebSocketDriver&, std::span<const std::uint8_t> bytes) override {
        // Nothing queues up behind a finished connection.
        if (_closeWhenFinishedOutput || _disconnected) return;
        _outputBuffer.appendData(bytes);
        pumpOutput();
    }

    void didReceiveMessage(SkelvWebSocketDriver&, SkelvWebSocketMessage&& message) override {
        executeDelegate([message = std::move(message)](SkelvWebSocketDelegate& d, SkelvWebSocket& s) {
            d.didReceiveMessage(s, message);
        });
    }

    // Pings are answered automatically, and the delegate is not told.
    void didReceivePing(SkelvWebSocketDriver& driver, Data&& payload) override { driver.sendPong(payload); }

    void didReceivePong(SkelvWebSocketDriver&, Data&& payload) override {
        std::function<void(const Data&)> handler;
        // A pong with no pending handler still reaches the delegate's didReceivePong.
        if (!_pingHandlers.empty()) {
            handler = std::move(_pingHandlers.front());
            _pingHandlers.pop_front();
        }
        executeDelegate([handler = std::move(handler), payload = std::move(payload)](SkelvWebSocketDelegate& d,
                                                                                     SkelvWebSocket& s) {
            // The ping's handler runs before didReceivePong, both on the delegate queue.
            if (handler) handler(payload);
            d.didReceivePong(s, payload);
        });
    }

    void didCloseWithCode(SkelvWebSocketDriver&, std::int64_t code, std::optional<std::string> reason) override {
        // The close report carries the peer's code and reason. closeWithCode does not overwrite
        // them.
        _closeCode = code;
        _closeReason = std::move(reason);
        // If the peer starts the close while Open, reply with 1000. If we started it, the state is
        // already Closing and no second frame is sent.
        if (_readyState == Open) closeWithCode(1000, std::nullopt);
        disconnectGracefully();
    }

    void didFailWithError(SkelvWebSocketDriver&, const SkelvWebSocketError& error) override { failWithError(error); }
};

// --- Public face --------------------------------------------------------------------------------------

asio::io_context& SkelvWebSocket::mainContext() {
    // Once a context is set, this is just an atomic load.
    if (auto* context = gMainContext.load()) return *context;
    // Allocated once and never deleted, so the references returned stay valid for the whole
    // program.
    static asio::io_context* fallback = new asio::io_context(1);  // for programs that never set one
    asio::io_context* expected = nullptr;
    // Installs the fallback only if the pointer is still null. A context already stored by
    // setMainContext is kept.
    gMainContext.compare_exchange_strong(expected, fallback);
    return *gMainContext.load();
}

void SkelvWebSocket::setMainContext(asio::io_context& context) { gMainContext = &context; }

asio::io_context& SkelvWebSocket::runLoop() { return SkelvWebSocketNetworkThread::sharedNetworkThread().runLoop(); }

std::shared_ptr<SkelvWebSocket> SkelvWebSocket::clientSocketWithRequest(SkelvWebSocketRequest request) {
    // The constructor is private, so make_shared can't be used.
    std::shared_ptr<SkelvWebSocket> socket(new SkelvWebSocket(std::move(request)));
    // A weak back-reference: Impl never keeps the public socket alive, and executeDelegate locks
    // it per callback.
    socket->_impl->_owner = socket;
    return socket;
}

SkelvWebSocket::SkelvWebSocket(SkelvWebSocketRequest request)
    : _impl(std::make_shared<Impl>(std::move(request))) {}

SkelvWebSocket::~SkelvWebSocket() {
    {
        std::lock_guard lock(_impl->_mutex);
        // Set under the lock, so nothing is posted after this point. Callbacks already posted find
        // _owner expired and return.
        _impl->_ownerGone = true;
    }
    // executeWork holds a strong reference, so Impl lives until this disconnect runs. Closing the
    // socket then lets pending handlers finish and release Impl.
    _impl->executeWork([](Impl& impl) { impl.disconnect(); });
}

void SkelvWebSocket::setDelegate(std::weak_ptr<SkelvWebSocketDelegate> delegate) {
    std::lock_guard lock(_impl->_mutex);
    _impl->_delegate = std::move(delegate);
    // Each overload clears the other kind of delegate.
    _impl->_rawDelegate = nullptr;
}

void SkelvWebSocket::setDelegate(SkelvWebSocketDelegate* delegate) {
    std::lock_guard lock(_impl->_mutex);
    _impl->_delegate.reset();
    _impl->_rawDelegate = delegate;
}

void SkelvWebSocket::setDelegateQueue(asio::io_context& context) {
    std::lock_guard lock(_impl->_mutex);
    _impl->_delegateQueue = &context;
}

namespace {
// Throws once open(), or a close before open, has set _opened.
void requireNotOpened(const SkelvWebSocket::Impl& impl) {
    if (impl._opened) {
        throw std::logic_error("You cannot set stream properties on a SkelvWebSocket once it is opened.");
    }
}
}  // namespace

// These setters write Impl fields without the lock. The strand reads them only after open() has
// set _opened, and after that the setters throw.
void SkelvWebSocket::setMaxMessageLength(std::uint64_t bytes) {
    requireNotOpened(*_impl);
    _impl->_maxMessageLength = bytes;
}
void SkelvWebSocket::setPerMessageDeflateEnabled(bool enabled) {
    requireNotOpened(*_impl);
    _impl->_pmdEnabled = enabled;
}
void SkelvWebSocket::addTrustedCertificateFile(std::string pemPath) {
    requireNotOpened(*_impl);
    _impl->_caFiles.push_back(std::move(pemPath));
}
void SkelvWebSocket::setAllowsAllCertificates(bool allow) {
    requireNotOpened(*_impl);
    _impl->_allowAllCertificates = allow;
}

void SkelvWebSocket::open() {
    // exchange sets _opened atomically, so only one of two concurrent open() calls can pass. A
    // socket closed before open is refused too, because its state is Closing.
    if (_impl->_opened.exchange(true) || _impl->_readyState != Connecting) {
        throw std::logic_error("You cannot open a SkelvWebSocket more than once.");
    }
    _impl->executeWork([](Impl& impl) { impl.open(); });
}

void SkelvWebSocket::send(std::string text) {
    // The driver frames the text and returns the bytes through write(), which drops them once a
    // close is pending or the socket is disconnected.
    _impl->executeWork([text = std::move(text)](Impl& impl) { impl._driver->sendText(text); });
}

void SkelvWebSocket::send(Data data) {
    _impl->executeWork([data = std::move(data)](Impl& impl) { impl._driver->sendBinary(data); });
}

void SkelvWebSocket::ping(Data payload, std::function<void(const Data&)> handler) {
    _impl->executeWork([payload = std::move(payload), handler = std::move(handler)](Impl& impl) mutable {
        // The handler is queued before the ping goes out, so the matching pong finds it.
        if (handler) impl._pingHandlers.push_back(std::move(handler));
        impl._driver->sendPing(payload);
    });
}

void SkelvWebSocket::close() { closeWithCode(1000, std::nullopt); }

void SkelvWebSocket::closeWithCode(std::int64_t code, std::optional<std::string> reason) {
    // Before open(), close only marks the socket: no frame is sent and no delegate callback
    // follows.
    if (_impl->_readyState == Connecting && !_impl->_opened) {
        // Closed before open: nothing to send; a later open() is refused.
        _impl->_readyState = Closing;
        _impl->_opened = true;
        return;
    }
    // Once opened, the close runs on the strand, where closeWithCode ignores repeats.
    _impl->executeWork([code, reason = std::move(reason)](Impl& impl) { impl.closeWithCode(code, reason); });
}

SkelvWebSocket::ReadyState SkelvWebSocket::readyState() const {
    // An atomic read. It may lag behind work still queued on the strand.
    return static_cast<ReadyState>(_impl->_readyState.load());
}

std::optional<std::string> SkelvWebSocket::protocol() const {
    std::lock_guard lock(_impl->_mutex);
    return _impl->_protocol;
}

bool SkelvWebSocket::perMessageDeflateNegotiated() const {
    std::lock_guard lock(_impl->_mutex);
    return _impl->_pmdNegotiated;
}

// _request is written only in the constructor, so the reference stays valid and unchanged for the
// socket's life.
const SkelvWebSocketRequest& SkelvWebSocket::request() const { return _impl->_request; }

void SkelvWebSocketTesting::failWriteNumber(SkelvWebSocket& socket, int n) { socket._impl->_failWriteAt = n; }

}  // namespace skelv
