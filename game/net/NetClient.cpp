// The client connection: connect, handshake, pipeline, and one poll per process().
#include "NetClient.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "ClientDecoder.h"
#include "ClientSession.h"
#include "SmartData.h"
#include "base/Buffer.h"
#include "codecs/tiny_codec.h"
#include "conn_chain.h"
#include "platform/engine_log.h"
#include "platform/syslog.h"

using service::network::CSocket;
using service::network::event::stEvArg;

namespace {
using service::network::event::EVENT_PERSIST;
using service::network::event::EVENT_READ;
using service::network::event::EVENT_WRITE;
// Registration: read, write and persistent, plus bit 8, which the dispatcher ignores; the
// client has always passed exactly this value.
const int kIgnoredEventBit = 8;
const int kRegisterEvents = EVENT_READ | EVENT_WRITE | kIgnoredEventBit | EVENT_PERSIST;
static_assert(kRegisterEvents == 27, "the registration value the client passes");
// Removal: all seven low bits, every event bit there is and the ignored ones.
const int kRemoveEvents = (EVENT_PERSIST << 3) - 1;
static_assert(kRemoveEvents == 127, "the removal value the client passes");

// The line after "tcp connect false" that says why.
void logConnectFailure(const char* host, int port, const std::string& why) {
  platform::engineLog("connect to %s:%d failed: %s", host ? host : "(null)", port, why.c_str());
}

std::string connectErrorText(int err, int timeoutSeconds) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused (nothing listens on that port)";
    case ETIMEDOUT:
      return "timed out after " + std::to_string(timeoutSeconds) + " s";
    case ENETUNREACH:
      return "network unreachable";
    case EHOSTUNREACH:
      return "host unreachable";
    case 0:
      return "unknown error";
    default:
      return std::strerror(err);
  }
}
}  // namespace

// The client's builder hands each finished message to the client's delegate, inside the
// codec's poll. Defined here, beside the client it serves, so that the builder's own header
// needs nothing of the client but its name.
ClientDecoder::ClientDecoder(NetClient* client) : codec::CDecoder(nullptr, nullptr), m_pClient(client) {}

void ClientDecoder::MessageIn(const codec::SmartData& message) {
  if (m_pClient == nullptr) return;
  NetClientDelegate* d = m_pClient->GetDelegate();
  if (d != nullptr) {
    d->OnMsgIn(message);
    return;
  }
  platform::engineLog(" @@@@@@@ Message received,but no NetClientDelegate found.");
}

NetClient::NetClient()
    : m_pCodec(nullptr),
      m_pDecoder(nullptr),
      m_pEncoder(nullptr),
      m_pSession(nullptr),
      m_pEventOP(nullptr),
      m_nState(STATE_IDLE),
      m_pDelegate(nullptr),
      m_nMaxMessage(0),
      m_nPollBytes(0),
      m_nPollMessages(0),
      m_nReceiveLimit(0),
      m_pTiny(nullptr),
      m_bPolled(false),
      m_bStalled(false),
      m_bEndHeld(false),
      m_nEndFlags(0),
      m_nEndResult(0),
      m_pEndWhere("read") {
  CSocket::InitEnv();
}

NetClient::~NetClient() {
  cleanup();
  CSocket::Cleanup();
}

bool NetClient::SetDelegate(NetClientDelegate* d) {
  if (d == nullptr || m_pDelegate != nullptr) return false;
  m_pDelegate = d;
  return true;
}

void NetClient::_dropPipeline() {
  delete m_pCodec;
  m_pCodec = nullptr;
  m_pTiny = nullptr;
  delete m_pDecoder;
  m_pDecoder = nullptr;
  delete m_pEncoder;
  m_pEncoder = nullptr;
}

void NetClient::_closeSocket() {
  // The session was handed the same descriptor: exactly one of them may close it,
  // or a later close would hit whatever descriptor reused the number.
  if (m_pSession != nullptr && m_pSession->socket() == m_socket.socket()) m_pSession->ForgetDescriptor();
  m_socket.close();
}

int NetClient::Connect(const char* host, int port, int, int) {
  try {
    platform::engineLog("begin_connect %s:%d", host ? host : "(null)", port);
    if (m_pEventOP == nullptr) {
      m_pEventOP = service::network::event::CreateEventOP("select");
      if (m_pEventOP == nullptr) return 0;
    }
    if (m_socket.is_valid()) {
      _closeSocket();
      // The closed descriptor must not stay in the dispatcher's sets: every later
      // select() would fail on it. The next Connect makes a fresh dispatcher.
      service::network::event::DestroyEventOP(m_pEventOP);
      m_pEventOP = nullptr;
      platform::engineLog("tcp connect false");
      logConnectFailure(host, port, "a connection was still open; it is closed now");
      return 0;
    }
    // A port beyond 16 bits would be cut down to another, real port.
    if (port < 1 || port > 65535) {
      platform::engineLog("tcp connect false");
      logConnectFailure(host, port, "port " + std::to_string(port) + " is outside 1-65535");
      return 0;
    }
    bool connected = false;
    std::string why;
    try {
      errno = 0;
      connected = m_socket.Connect(port, host, kConnectTimeout);
      if (!connected) why = connectErrorText(errno, kConnectTimeout);
    } catch (const service::network::HostnameError&) {
      why = std::string("cannot resolve host '") + (host ? host : "(null)") + "'";
    } catch (const std::exception& e) {
      why = e.what();  // ends like a refused connect
    }
    if (!connected) {
      m_socket.close();
      platform::engineLog("tcp connect false");
      logConnectFailure(host, port, why);
      return 0;
    }
    m_socket.set_nonblock();
    m_socket.set_sndbuf(kSendBufSize);
    m_socket.set_rcvbuf(kRecvBufSize);
    m_socket.set_nodelay();

    // The pipeline of an earlier connection points into its session.
    _dropPipeline();
    delete m_pSession;
    m_pSession = new ClientSession();
    m_bEndHeld = false;
    m_bStalled = false;
    const int fd = m_socket.socket();
    if (m_pSession->init(0, fd) != 0) {
      platform::engineLog("Initialize session failed.");
      return 0;
    }
    if (m_pEventOP->insert(stEvArg(fd, kRegisterEvents)) != 0) {
      platform::engineLog("Insert into EventOP failed.The client is dirty now.");
      m_nState = STATE_FAILED;
    } else {
      m_pEventOP->addEventListener(fd, this);
      m_nState = STATE_SHAKING;
    }
    m_pSession->SetHSStatus(ClientSession::HS_START);
    m_pSession->ShakeHand();
    return 1;
  } catch (...) {
    // Nothing may escape to the caller (the scripts are above it).
    if (m_socket.is_valid()) _closeSocket();
    platform::engineLog("tcp connect false");
    return 0;
  }
}

int NetClient::Send(const codec::SmartData& message, int kind) {
  if (m_pEncoder == nullptr || m_nState != STATE_READY) return -1;
  if (kind == 1) {
    int r = m_pEncoder->EncodeMessage(message);
    if (m_pSession != nullptr && m_pSession->IsBroken()) {
      platform::engineLog("!!Error occurs in codec!!");
      m_nState = STATE_FAILED;
      return -1;
    }
    return r;
  }
  if (kind == 2) return -1;
  return 0;
}

int NetClient::process() {
  if (m_nState == STATE_CLOSING) {
    close();
  } else if (m_nState == STATE_FAILED) {
    m_nState = STATE_IDLE;
  } else if (m_nState > 0 && m_pEventOP != nullptr) {
    timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = 0;
    m_bPolled = false;
    m_pEventOP->dispatch(&tv);
    _afterDispatch();
  }
  return 0;
}

size_t NetClient::_waiting() const {
  size_t n = m_pSession != nullptr ? m_pSession->getInBuffer()->GetLength() : 0;
  return m_pTiny != nullptr ? n + m_pTiny->pending_recv() : n;
}

bool NetClient::HasBacklog() const {
  if (m_nState != STATE_READY || m_pSession == nullptr || m_pCodec == nullptr || m_bStalled) return false;
  return (m_pTiny != nullptr && m_pTiny->PollPending()) || m_pSession->getInBuffer()->GetLength() > 0;
}

// What waits from earlier reads is parsed even when the socket has nothing new (or is
// not being read); a socket end held back meanwhile is reported once it is all handed on.
void NetClient::_afterDispatch() {
  if (m_nState != STATE_READY) return;
  if (!m_bPolled && HasBacklog() && !_pollCodec()) {
    CORE_LOG(" >>>>[net event]<on read> error:%d", -1);
    DoError(m_socket.socket(), nullptr, service::network::event::EVENT_ERR_IO);
    return;
  }
  if (m_nState == STATE_READY && m_bEndHeld && !HasBacklog()) {
    m_bEndHeld = false;
    CORE_LOG(" >>>>[net event]<on %s> error:%d", m_pEndWhere, m_nEndResult);
    DoError(m_socket.socket(), nullptr, m_nEndFlags);
  }
}

void NetClient::_holdEnd(int flags, int result, const char* where) {
  m_bEndHeld = true;
  m_nEndFlags = flags;
  m_nEndResult = result;
  m_pEndWhere = where;
}

void NetClient::close() {
  cleanup();
}

void NetClient::ticktok() {
  if (m_pCodec != nullptr) m_pCodec->ticktock();
}

// False when a message over the bound arrived: the caller fails the read.
bool NetClient::_pollCodec() {
  if (m_pCodec == nullptr) return true;
  m_bPolled = true;
  const size_t waiting = m_pSession != nullptr ? m_pSession->getInBuffer()->GetLength() : 0;
  int r = m_pCodec->Poll();
  // Never wait for input that cannot move (that would hold a socket end forever).
  m_bStalled = r == 0 && m_pSession != nullptr && waiting > 0 &&
               m_pSession->getInBuffer()->GetLength() == waiting &&
               (m_pTiny == nullptr || !m_pTiny->PollPending());
  if (r < 0 || (m_pSession != nullptr && m_pSession->IsBroken())) {
    platform::engineLog("!!Error occurs in codec!!");
    m_nState = STATE_FAILED;
  }
  if (r != codec::tiny::TinyCodec::ERR_TOO_LARGE) return true;
  platform::engineLog("message from the server larger than the limit of %zu bytes; connection failed",
                      m_nMaxMessage ? m_nMaxMessage : codec::kDefaultMaxMessage);
  // What waits of it is dropped at once; the codec keeps at most one bound's worth.
  if (m_pSession != nullptr) m_pSession->getInBuffer()->Drain(m_pSession->getInBuffer()->GetLength());
  return false;
}

int NetClient::DoRead(int, void*) {
  if (m_pSession == nullptr) return -1;
  const short state = m_nState;
  const bool open = (m_pSession->get_status() & service::network::SESSION_OPEN) != 0;
  // While the codec is behind and enough received input waits, decoded or not, the
  // socket is left unread, so that TCP holds the server back; after its end nothing
  // more is to be read.
  const bool hold = state == STATE_READY && (m_bEndHeld || (HasBacklog() && _waiting() >= GetReceiveLimit()));
  long n = 1;
  int err = 0;
  if (!hold) {
    n = m_pSession->do_read();
    // The dispatcher reads errno after a -1; a session that is no longer open sets
    // none, so say so instead of leaving whatever the last system call left.
    err = open ? errno : EBADF;
  }
  bool fits = true;
  if (state == STATE_SHAKING) {
    int r = m_pSession->ShakeHand();
    if (m_pSession->GetHSStatus() == ClientSession::HS_DONE) {
      m_nState = STATE_SHAKEN;
      if (initialize()) {
        m_nState = STATE_READY;
        if (m_pDelegate != nullptr) m_pDelegate->OnConnError(0);
        // Bytes that came in the same read as the server's packet (a greeting)
        // would otherwise wait for the server's next send.
        if (m_nState == STATE_READY && m_pSession != nullptr && m_pSession->getInBuffer()->GetLength() > 0)
          fits = _pollCodec();
      } else {
        m_nState = STATE_FAILED;
        platform::engineLog("Initialize client failed.");
      }
    }
    if (r < 0) {
      platform::engineLog("Error occurs in hand-shake");
      m_nState = STATE_FAILED;
    }
  } else if (state == STATE_READY) {
    fits = _pollCodec();
  }
  if (!fits) {
    // Failed like a read error, so the script hears the lost connection (8).
    n = -1;
    err = EMSGSIZE;
  } else if (n <= 0 && !(n == -1 && (err == EAGAIN || err == EINTR)) && HasBacklog()) {
    // The end comes after everything received before it.
    _holdEnd(n == 0 ? service::network::event::EVENT_ERR_EOF : service::network::event::EVENT_ERR_IO,
             static_cast<int>(n), "read");
    n = 1;
  }
  errno = err;
  if (n > INT_MAX) n = INT_MAX;
  return static_cast<int>(n);
}

int NetClient::DoWrite(int, void*) {
  if (m_pSession == nullptr) return 0;
  // A session closed by a rejected handshake has nothing more to send; that is
  // no socket error to report.
  if ((m_pSession->get_status() & service::network::SESSION_OPEN) == 0) return -2;
  if (m_bEndHeld) return -2;  // the connection is over; what was received still goes on
  long w = m_pSession->do_write();
  const int err = errno;
  if (w < 0 && !(w == -1 && (err == EAGAIN || err == EINTR)) && HasBacklog()) {
    _holdEnd(service::network::event::EVENT_ERR_IO, static_cast<int>(w), "write");
    return -2;
  }
  errno = err;
  return static_cast<int>(w);
}

void NetClient::DoError(int, void*, int flags) {
  m_nState = STATE_FAILED;
  if (m_pDelegate != nullptr) m_pDelegate->OnConnError(flags);
}

bool NetClient::initialize() {
  if (m_pSession == nullptr) return false;
  const codec::HandShake::stHSPack& hs = m_pSession->GetShake().GetPack();
  return codec::BuildChain(
      m_pSession, codec::stChainModes::FromHandShake(hs), [this] { return new ClientDecoder(this); },
      [this](int type) { return _createCodec(type); }, m_pDecoder, m_pCodec, m_pEncoder);
}

codec::CodecBase* NetClient::_createCodec(int type) {
  codec::CodecBase* c = codec::CreateStreamCodec(type);
  m_pTiny = dynamic_cast<codec::tiny::TinyCodec*>(c);
  if (m_pTiny != nullptr) {
    m_pTiny->SetMaxMessage(m_nMaxMessage);
    m_pTiny->SetPollBudget(GetPollBytes(), GetPollMessages());
  }
  return c;
}

void NetClient::cleanup() {
  if (m_pEventOP != nullptr) {
    const int fd = m_socket.socket();
    m_pEventOP->del(stEvArg(fd, kRemoveEvents));
    m_pEventOP->delEventListener(fd);
  }
  _dropPipeline();
  _closeSocket();
  delete m_pSession;
  m_pSession = nullptr;
  m_nState = STATE_IDLE;
  m_bEndHeld = false;
  m_bStalled = false;
  service::network::event::DestroyEventOP(m_pEventOP);
  m_pEventOP = nullptr;
}
