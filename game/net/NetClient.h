// The game's one connection to the game server. It opens the socket, runs the
// client side of the handshake, then builds the connection's pipeline (transform
// stage, stream codec, message builder and walker). It does no work on its own:
// each process() polls the socket once without waiting and handles what is ready.
#pragma once
#include "NetClientDelegate.h"
#include "network/Event/IEventOP.h"
#include "network/Process.h"
#include "network/Socket.h"

namespace codec {
class CodecBase;
class CEncoder;
class SmartData;
namespace tiny {
class TinyCodec;
}
}  // namespace codec

class ClientDecoder;
class ClientSession;

class NetClient : public service::network::event::IEventListener, public service::CProcess {
 public:
  // Connection states.
  enum {
    STATE_CLOSING = -2,  // close on the next process()
    STATE_FAILED = -1,   // parked until the next process()
    STATE_IDLE = 0,
    STATE_SHAKING = 1,
    STATE_SHAKEN = 2,  // pipeline being built
    STATE_READY = 3
  };
  // Socket settings of a connection.
  static const int kConnectTimeout = 8;  // seconds
  static const long kSendBufSize = 4096;
  static const long kRecvBufSize = 20480;

  NetClient();
  ~NetClient() override;

  // False for a null delegate or when one is set already (the first one stays).
  bool SetDelegate(NetClientDelegate* d);
  NetClientDelegate* GetDelegate() const { return m_pDelegate; }

  // The largest message accepted from the server (0: codec::kDefaultMaxMessage),
  // for the connections built from now on. A larger one fails the connection as
  // a socket error does: the delegate hears OnConnError(8).
  void SetMaxMessage(size_t n) { m_nMaxMessage = n; }
  size_t GetMaxMessage() const { return m_nMaxMessage; }

  // What one process() hands on from the server: at most this many decoded bytes and
  // this many messages (sync records included), far above a game's burst, low enough
  // that a flood of small messages cannot fill memory in one step. The rest waits,
  // decoded or not, and the next process() calls go on with it in order, also when
  // nothing new arrives. 0: the default. For the connections built from now on.
  static constexpr size_t kDefaultPollBytes = size_t(4) << 20;
  static constexpr size_t kDefaultPollMessages = 10000;
  void SetPollBudget(size_t bytes, size_t messages) {
    m_nPollBytes = bytes;
    m_nPollMessages = messages;
  }
  size_t GetPollBytes() const { return m_nPollBytes ? m_nPollBytes : kDefaultPollBytes; }
  size_t GetPollMessages() const { return m_nPollMessages ? m_nPollMessages : kDefaultPollMessages; }
  // While the codec is behind (the last step stopped on its budget), the socket is not
  // read as long as this many received bytes wait, decoded or not (0: the default); TCP's
  // flow control then holds the server back.
  static constexpr size_t kDefaultReceiveLimit = 65536;
  void SetReceiveLimit(size_t n) { m_nReceiveLimit = n; }
  size_t GetReceiveLimit() const { return m_nReceiveLimit ? m_nReceiveLimit : kDefaultReceiveLimit; }
  // Received input waits for a later process().
  bool HasBacklog() const;

  // 1 when the TCP connection is open and the handshake started, 0 on failure.
  // The last two arguments are accepted and ignored. Never throws.
  int Connect(const char* host, int port, int, int);
  // Kind 1 walks the message into the codec (its result); kind 2 is -1; any
  // other kind sends nothing and gives 0. -1 unless the connection is ready.
  int Send(const codec::SmartData& message, int kind);

  // CProcess
  bool start() override { return true; }
  int process() override;
  void close() override;
  void processMsg() {}
  // Asks the codec to send a sync probe.
  void ticktok();

  // IEventListener: called by the dispatcher from inside process(). The delegate
  // is called from inside these: it must not close() or Connect() the client there.
  int DoRead(int fd, void* arg) override;
  int DoWrite(int fd, void* arg) override;
  void DoError(int fd, void* arg, int flags) override;

  // Inspection.
  short GetState() const { return m_nState; }
  ClientSession* GetSession() const { return m_pSession; }
  codec::CodecBase* GetCodec() const { return m_pCodec; }
  service::network::event::IEventOP* GetDispatcher() const { return m_pEventOP; }
  int GetSocket() const { return m_socket.socket(); }

 private:
  bool initialize();
  codec::CodecBase* _createCodec(int type);
  void cleanup();
  bool _pollCodec();
  size_t _waiting() const;
  void _holdEnd(int flags, int result, const char* where);
  void _afterDispatch();
  void _dropPipeline();
  void _closeSocket();

  service::network::CSocket m_socket;
  codec::CodecBase* m_pCodec;
  ClientDecoder* m_pDecoder;
  codec::CEncoder* m_pEncoder;
  ClientSession* m_pSession;
  service::network::event::IEventOP* m_pEventOP;
  short m_nState;
  NetClientDelegate* m_pDelegate;
  size_t m_nMaxMessage;
  size_t m_nPollBytes;
  size_t m_nPollMessages;
  size_t m_nReceiveLimit;
  codec::tiny::TinyCodec* m_pTiny;  // m_pCodec as made
  bool m_bPolled;                   // the codec was polled in this process()
  bool m_bStalled;                  // the last poll could not move the waiting input
  // The socket ended or failed while received input still waited: reported once that
  // input is handed on (flags for DoError, the result and the side for the log line).
  bool m_bEndHeld;
  int m_nEndFlags;
  int m_nEndResult;
  const char* m_pEndWhere;
};
