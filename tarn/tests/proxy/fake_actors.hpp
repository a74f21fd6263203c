#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "proxy/handler.hpp"

// Outbounds for the tests of the composite outbounds: each part answers connect_addr as configured,
// writes one line per handle into a shared journal (which actor, which part, the destination it was
// told, what it was handed) and hands back a stream or datagram labelled with its name around what it
// was handed, so a test reads from the result what was stacked on what.
namespace tarn::proxy::test {

// A stream or datagram that is nothing but its label.
class LabelStream final : public ProxyStream {
public:
    explicit LabelStream(std::string label) : label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    asio::awaitable<std::size_t> read(MutableBytes) override { co_return 0; }
    asio::awaitable<std::size_t> write(ConstBytes buf) override { co_return buf.size(); }
    asio::awaitable<void> shutdown() override { co_return; }

private:
    std::string label_;
};

class LabelDatagram final : public OutboundDatagram {
public:
    explicit LabelDatagram(std::string label) : label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    OutboundDatagramHalves split() && override { throw IoError::other("not split in these tests"); }

private:
    std::string label_;
};

inline std::string label_of(const AnyStream& s) {
    if (!s) return "none";
    auto* l = dynamic_cast<const LabelStream*>(s.get());
    return l ? l->label() : "?";
}

inline std::string label_of(const AnyOutboundDatagram& d) {
    if (!d) return "none";
    auto* l = dynamic_cast<const LabelDatagram*>(d.get());
    return l ? l->label() : "?";
}

inline std::string label_of(const std::optional<OutboundTransport>& t) {
    if (!t) return "none";
    if (const auto* s = std::get_if<AnyStream>(&*t)) return "stream:" + label_of(*s);
    return "datagram:" + label_of(std::get<AnyOutboundDatagram>(*t));
}

using Journal = std::shared_ptr<std::vector<std::string>>;

struct FakePartSpec {
    std::optional<OutboundConnect> connect;
    DatagramTransportType type = DatagramTransportType::Unreliable;  // datagram parts only
    bool dials_own = false;
    std::optional<std::string> fail;  // handle throws IoError other with this text
};

class FakeStreamPart final : public OutboundStreamHandler {
public:
    FakeStreamPart(std::string name, FakePartSpec spec, Journal journal)
        : name_(std::move(name)), spec_(std::move(spec)), journal_(std::move(journal)) {}
    std::optional<OutboundConnect> connect_addr() const override { return spec_.connect; }
    bool dials_own_connection() const override { return spec_.dials_own; }
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override {
        journal_->push_back(name_ + " tcp to " + sess.destination.to_string() + " over " + label_of(stream));
        if (spec_.fail) throw IoError::other(*spec_.fail);
        co_return std::make_unique<LabelStream>(name_ + "(" + label_of(stream) + ")");
    }

private:
    std::string name_;
    FakePartSpec spec_;
    Journal journal_;
};

class FakeDatagramPart final : public OutboundDatagramHandler {
public:
    FakeDatagramPart(std::string name, FakePartSpec spec, Journal journal)
        : name_(std::move(name)), spec_(std::move(spec)), journal_(std::move(journal)) {}
    std::optional<OutboundConnect> connect_addr() const override { return spec_.connect; }
    DatagramTransportType transport_type() const override { return spec_.type; }
    bool dials_own_connection(OutboundTransportKind) const override { return spec_.dials_own; }
    asio::awaitable<AnyOutboundDatagram> handle(const Session& sess,
                                                std::optional<OutboundTransport> t) const override {
        journal_->push_back(name_ + " udp to " + sess.destination.to_string() + " over " + label_of(t));
        if (spec_.fail) throw IoError::other(*spec_.fail);
        co_return std::make_unique<LabelDatagram>(name_ + "(" + label_of(t) + ")");
    }

private:
    std::string name_;
    FakePartSpec spec_;
    Journal journal_;
};

// An actor with the parts that are given (none: the actor has no such part).
inline AnyOutboundHandler fake_actor(const std::string& name, const Journal& journal, std::optional<FakePartSpec> tcp,
                                     std::optional<FakePartSpec> udp) {
    std::unique_ptr<OutboundStreamHandler> s;
    std::unique_ptr<OutboundDatagramHandler> d;
    if (tcp) s = std::make_unique<FakeStreamPart>(name, std::move(*tcp), journal);
    if (udp) d = std::make_unique<FakeDatagramPart>(name, std::move(*udp), journal);
    return OutboundHandler::create(name, std::move(s), std::move(d), TermColor::Named::Magenta);
}

// Typical parts, by what they need under them.
inline FakePartSpec connects(std::optional<OutboundConnect> connect) {
    FakePartSpec s;
    s.connect = std::move(connect);
    return s;
}
inline FakePartSpec proxy_tcp(const std::string& host, std::uint16_t port) {
    return connects(OutboundConnect::proxy(Network::Tcp, host, port));
}
inline FakePartSpec proxy_udp(const std::string& host, std::uint16_t port) {
    return connects(OutboundConnect::proxy(Network::Udp, host, port));
}
inline FakePartSpec next_layer() {
    return connects(OutboundConnect::next());
}
// Connects nothing and dials its own connection in handle.
inline FakePartSpec dialing() {
    FakePartSpec s;
    s.dials_own = true;
    return s;
}

}  // namespace tarn::proxy::test
