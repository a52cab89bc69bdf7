/*
 * Plays a server for the monitor under test, following a SocketScript. open reports success,
 * failure or nothing. Sending login:auth answers with login:success, login:error with or without a
 * description, or no reply, and close may report a normal closure. Each report is posted to the
 * test's io_context instead of called inline, so a test must run the context to see it. Every sent
 * message is decoded and kept, and open and close calls are counted.
 */
#pragma once
// A service socket that plays a scripted server: its reports are posted to the
// test's io_context, as the real socket posts them to the main one.

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/KeyedArchive.hpp"
#include "service/ServiceSocket.hpp"
#include "service/SkelvService.hpp"

namespace skelv::test {

// Copied into each socket when it is made, so later edits to the factory's script affect only
// later sockets.
struct SocketScript {
    enum class Open { Succeed, Fail, Never };
    enum class Login { Success, Error, ErrorWithoutDescription, None };
    Open open = Open::Succeed;
    Login login = Login::Success;
    std::string errorText = "Wrong password";
    // When false, close reports nothing, leaving the client in its closing state.
    bool reportsClose = true;
};

class ScriptedServiceSocket final : public ServiceSocket,
                                    public std::enable_shared_from_this<ScriptedServiceSocket> {
public:
    ScriptedServiceSocket(asio::io_context& context, SocketScript s, ServiceURLRequest r)
        : request(std::move(r)), script(s), context_(context) {}

    void setDelegate(ServiceSocketDelegate* d) override { delegate_ = d; }
    // Open::Never posts nothing, so the client stays connecting.
    void open() override {
        ++openCalls;
        if (script.open == SocketScript::Open::Succeed)
            later([](ServiceSocketDelegate& d, ScriptedServiceSocket& s) { d.didOpen(s); });
        else if (script.open == SocketScript::Open::Fail)
            later(
                [](ServiceSocketDelegate& d, ScriptedServiceSocket& s) { d.didFailWithError(s, "refused"); });
    }
    void send(const Data& data) override {
        std::optional<Value> v = decodeKeyedArchive(data);
        // A message that does not decode to a dictionary is recorded as an empty one, so indexes
        // in sent still follow the order of send calls.
        sent.push_back(v && v->isDictionary() ? *v->dictionary() : Dictionary());
        // Only login:auth gets a reply; every other message is just recorded.
        if (sent.back().find("event") == nullptr || sent.back().find("event")->toStringView() != "login:auth")
            return;
        Dictionary info;
        // login:error covers both error cases; only Success replaces it.
        const char* event = "login:error";
        switch (script.login) {
            case SocketScript::Login::Success:
                event = "login:success";
                break;
            case SocketScript::Login::Error:
                info.set("description", script.errorText);
                break;
            case SocketScript::Login::ErrorWithoutDescription:
                break;
            // None leaves the login without any reply.
            case SocketScript::Login::None:
                return;
        }
        Data reply = SkelvService::archivedMessage(event, std::move(info));
        later([reply](ServiceSocketDelegate& d, ScriptedServiceSocket& s) {
            d.didReceiveMessage(s, reply, false);
        });
    }
    void close() override {
        ++closeCalls;
        // The call is counted even when no close report follows.
        if (script.reportsClose) serverCloses();
    }
    /// The server ends the connection.
    void serverCloses() {
        later([](ServiceSocketDelegate& d, ScriptedServiceSocket& s) {
            // Reports code 1000, the WebSocket normal closure code, with an empty reason.
            d.didCloseWithCode(s, 1000, "", true);
        });
    }

    /// Messages sent, decoded.
    std::vector<Dictionary> sent;
    ServiceURLRequest request;
    SocketScript script;
    int openCalls = 0;
    int closeCalls = 0;

private:
    // The delegate is checked when the handler runs, not when it is posted. shared_from_this
    // requires the socket to be owned by a shared_ptr, and the captured pointer keeps it alive
    // until delivery.
    template <typename F>
    void later(F f) {
        asio::post(context_, [self = shared_from_this(), f] {
            if (self->delegate_) f(*self->delegate_, *self);
        });
    }

    // Must outlive every posted handler.
    asio::io_context& context_;
    ServiceSocketDelegate* delegate_ = nullptr;
};

/// Makes scripted sockets and keeps them; the script can be changed between connects.
struct ScriptedSocketFactory {
    explicit ScriptedSocketFactory(asio::io_context& c) : context(c) {}
    // The returned function captures this, so the factory must outlive every use of it.
    ServiceSocketFactory factory() {
        return [this](const ServiceURLRequest& r) {
            auto s = std::make_shared<ScriptedServiceSocket>(context, script, r);
            made.push_back(s);
            return s;
        };
    }
    // Requires at least one socket to have been made.
    ScriptedServiceSocket& last() { return *made.back(); }

    asio::io_context& context;
    SocketScript script;
    std::vector<std::shared_ptr<ScriptedServiceSocket>> made;
};

}  // namespace skelv::test
