#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/io/stream.hpp"
#include "common/net.hpp"
#include "proxy/tun/packet.hpp"

// The user-space TCP/IP stack of the TUN inbound, on lwIP (built with the options of proxy/tun/lwip).
//
// lwIP only accepts TCP segments addressed to its own interface address and a listening port, so the
// stack rewrites every TCP flow in front of it: the first SYN of a flow (application address A:a to
// destination D:d) gets a synthetic client address S (unique per flow, from a private range lwIP
// never sees elsewhere) and keeps its port; lwIP then sees S:a connecting to its own address L and
// the listener's port l. Segments from the application are rewritten A:a->D:d  =>  S:a->L:l, segments
// lwIP emits S:a<-L:l  =>  A:a<-D:d, with incremental checksum updates. A mapping lives while lwIP
// has a control block for the flow (TIME-WAIT included) and a linger after that, so late segments of
// a closed flow still map back. Segments of no mapping that are not a fresh SYN, and packets lwIP emits
// that match no mapping (router solicitations, MLD reports, ICMP), are dropped.
//
// UDP never enters lwIP: datagrams are parsed and checked here and replies are built here, with any
// source address the application expects. Packets of other protocols and IP fragments are dropped.
//
// lwIP's state is process-wide: it is initialised once per process (lwip_init, never tcpip_init) and
// every call into it holds one process-wide lock. The latest stack built receives lwIP's output. lwIP's
// callbacks run inside those calls and only queue data and wake the waiting task. A control block is
// never handed to lwIP again after its error callback or after it was closed (lwIP ends the process on
// a failed internal assertion). Packets for the device collect in one queue that the pump takes whole.
namespace tarn::proxy::tun {

class StackTcpStream;
struct StackShared;

struct StackOptions {
    // How long a mapping is kept after lwIP has freed the flow's control block.
    std::chrono::milliseconds linger{std::chrono::seconds(10)};
    // The clock of the mapping linger (tests inject one).
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Whether to start the 250 ms timer task (tests drive tick() themselves).
    bool start_timer = true;
    // Accepted connections not yet taken and datagrams not yet received, beyond which new ones are
    // refused (reset) or dropped.
    std::size_t accept_backlog = 1024;
    std::size_t udp_backlog = 1024;
    // Bytes of packets for the device not yet taken by the pump, beyond which new ones are dropped (as a
    // device whose transmit queue is full drops them; TCP sends them again). A flow emits at most its
    // send buffer between two rounds of the pump, so this is met by a device that takes nothing any
    // more, or by more than a dozen flows bursting at once.
    std::size_t output_limit = 16 * 1024 * 1024;
    // The device completes TCP checksums and takes large TCP segments (the virtio header): lwIP computes
    // no TCP checksum, packets leave with the pseudo-header sum only (Offload says so), and consecutive
    // data segments of a flow in the queue become one large segment of up to kMaxLargePacket bytes.
    bool device_offload = false;
};

struct AcceptedTcp {
    std::unique_ptr<StackTcpStream> stream;
    SocketAddr source;       // the application's address and port
    SocketAddr destination;  // the address and port the application dialled
};

struct StackDatagram {
    std::vector<std::uint8_t> payload;
    SocketAddr source;
    SocketAddr destination;
};

class TunStack;

// The one listener of a stack: every TCP flow that reaches the interface, whatever its destination.
class StackTcpListener {
public:
    explicit StackTcpListener(std::shared_ptr<TunStack> stack);
    ~StackTcpListener();
    StackTcpListener(const StackTcpListener&) = delete;
    StackTcpListener& operator=(const StackTcpListener&) = delete;

    // The next accepted connection, in accept order; waits when none is queued.
    boost::asio::awaitable<AcceptedTcp> next();
    std::optional<AcceptedTcp> try_next();

private:
    std::shared_ptr<TunStack> stack_;
};

// The sending side of the stack's UDP socket, for the task that carries replies back: it keeps the stack
// alive, not the socket, so datagrams stop arriving once the socket is dropped.
class StackUdpSender {
public:
    explicit StackUdpSender(std::shared_ptr<TunStack> stack) : stack_(std::move(stack)) {}

    // Queues one datagram towards the application. Throws IoError InvalidInput when the families of
    // the two addresses differ or the payload does not fit one packet.
    void send_to(std::span<const std::uint8_t> payload, const SocketAddr& source, const SocketAddr& destination) const;

private:
    std::shared_ptr<TunStack> stack_;
};

// The stack's UDP side: datagrams from the applications, and replies with any source.
class StackUdpSocket {
public:
    explicit StackUdpSocket(std::shared_ptr<TunStack> stack);
    ~StackUdpSocket();
    StackUdpSocket(const StackUdpSocket&) = delete;
    StackUdpSocket& operator=(const StackUdpSocket&) = delete;

    boost::asio::awaitable<StackDatagram> receive();
    std::optional<StackDatagram> try_receive();
    // Queues one datagram towards the application. Throws IoError InvalidInput when the families of
    // the two addresses differ or the payload does not fit one packet.
    void send_to(std::span<const std::uint8_t> payload, const SocketAddr& source, const SocketAddr& destination);
    StackUdpSender sender() const { return StackUdpSender(stack_); }

private:
    std::shared_ptr<TunStack> stack_;
};

class TunStack : public std::enable_shared_from_this<TunStack> {
public:
    // Builds the stack (initialising lwIP when this process has not) and makes it the destination of
    // lwIP's output. Starts the timer task on `ex` unless the options say not to.
    static std::shared_ptr<TunStack> create(const boost::asio::any_io_executor& ex, StackOptions options = {});
    ~TunStack();
    TunStack(const TunStack&) = delete;
    TunStack& operator=(const TunStack&) = delete;

    // Takes IP packets from the device, in order, under one taking of the lock. The bytes are rewritten
    // in place (TCP) before they are copied into lwIP; UDP datagrams are queued for the UDP socket.
    // Anything else is dropped.
    // A segment may be larger than the MTU (the device's large segments): lwIP takes it whole. Its
    // checksum is checked unless the device says it is valid or left to be completed.
    void input_batch(std::span<const InputPacket> packets);
    void input(std::span<std::uint8_t> packet, Checksum checksum = Checksum::Unchecked);

    // Moves every packet queued for the device, in emission order, into `into` (emptied first); false
    // when there was none.
    bool take_output(PacketQueue& into);
    // Waits until a packet is queued for the device.
    boost::asio::awaitable<void> wait_output();

    // lwIP's timer check and the mapping sweep (the timer task calls it every 250 ms).
    void tick();

    // The number of live flow mappings (for tests and measurements).
    std::size_t mapping_count() const;

    const boost::asio::any_io_executor& executor() const;
    StackShared& shared() { return *shared_; }

private:
    TunStack(const boost::asio::any_io_executor& ex, StackOptions options);
    std::unique_ptr<StackShared> shared_;
};

// One TCP connection of the stack, as a stream. Reads hand over what lwIP received and reopen its
// window (tcp_recved); writes copy as much as lwIP's send buffer takes (tcp_write, tcp_output);
// shutdown closes the sending side; abort resets the connection; after lwIP reported an error, reads
// (once the received bytes are taken) and writes fail with a broken pipe. Dropping the stream closes
// the connection.
class StackTcpStream final : public ProxyStream {
public:
    struct Flow;
    StackTcpStream(std::shared_ptr<TunStack> stack, std::shared_ptr<Flow> flow);
    ~StackTcpStream() override;
    // The bytes of data the application has acknowledged so far.
    std::optional<std::uint64_t> write_progress() noexcept override;
    // The flow's sequence number after the last byte written, and whether the application acknowledged
    // everything before it (lost when the flow was reset or aborted short of it).
    std::optional<std::uint64_t> write_mark() noexcept override;
    std::expected<bool, IoError> delivered(std::uint64_t mark) override;
    // Every acknowledgement of data and lwIP's error wake the wait.
    bool waits_delivery() const noexcept override { return true; }
    asio::awaitable<void> wait_delivery() override;

    asio::awaitable<std::size_t> read(MutableBytes buf) override;
    asio::awaitable<std::size_t> write(ConstBytes buf) override;
    asio::awaitable<void> shutdown() override;
    // Readable once lwIP has queued received segments for the flow, its end or its failure.
    bool waits_readable() const noexcept override { return true; }
    asio::awaitable<void> wait_readable() override;
    bool read_ready() noexcept override;
    // Waits (up to kAbortDrainLimit, and not at all in a task being cancelled) until the application has
    // acknowledged every byte written, then resets the connection (lwIP's tcp_abort).
    asio::awaitable<void> abort() override;

private:
    std::shared_ptr<TunStack> stack_;
    std::shared_ptr<Flow> flow_;
};

}  // namespace tarn::proxy::tun
