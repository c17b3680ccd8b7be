// Every constant of the datagram protocol, by family: the datagram layout,
// the channels, the service messages and their items, the peer (session)
// messages and their items, and the tunnel messages with the fields they
// carry. The values are the wire's; nothing here may change without every
// peer changing with it. Layers above include this header instead of keeping
// their own copies, so a message type is defined in exactly one place.
#pragma once

#include <cstdint>

// ---- Datagram layout --------------------------------------------------------
// Bytes 0-3 SPI (0: plaintext), 4-7 sequence, 8-9 type, 10-11 channel or
// destination index (big-endian), then items or the tunnel fields.
constexpr int kDatagramSize = 1600;
constexpr int kHeaderSize = 12;
constexpr uint16_t kDefaultServicePort = 5959;
constexpr int kServiceKeyBlockSize = 20;  // 16 key bytes, then the 4 SPI bytes
constexpr int kSequenceOffset = 4;  // the cipher covers everything from here on
constexpr int kTypeOffset = 8;
constexpr int kChannelOffset = 10;

// ---- Channels (bytes 10-11) -------------------------------------------------
constexpr uint16_t CHANNEL_SERVICE = 0;
constexpr uint16_t CHANNEL_SIDE = 0xFFFD;

// ---- Items of the service and peer messages: tag, length, value ---------------
constexpr uint8_t ITEM_END = 0;
constexpr uint8_t ITEM_UID = 1;
constexpr uint8_t ITEM_CHALLENGE = 2;
constexpr uint8_t ITEM_KEY_PROOF = 3;
constexpr uint8_t ITEM_REDIRECT = 4;
constexpr uint8_t ITEM_NAT_TYPE = 6;
constexpr uint8_t ITEM_ADDRESS = 7;
constexpr uint8_t ITEM_LOCAL_ADDRESS = 8;
constexpr uint8_t ITEM_STATUS = 9;
constexpr uint8_t ITEM_PEER_UID = 10;
constexpr uint8_t ITEM_SESSION_TOKEN = 12;
constexpr uint8_t ITEM_DEVICE_INFO = 13;
constexpr uint8_t ITEM_CONSTANT_TWO = 14;  // always the bytes 00 02
constexpr uint8_t ITEM_CIPHER = 15;
constexpr uint8_t ITEM_TARGET_ADDRESS = 16;
constexpr uint8_t ITEM_TRANSACTION = 18;
constexpr uint8_t ITEM_ACCOUNT = 32;
constexpr uint8_t ITEM_SALT = 33;
constexpr uint8_t ITEM_SERIAL = 34;
constexpr uint8_t ITEM_PROJECT_ID = 35;
constexpr uint8_t ITEM_NEW_SECRET = 64;
constexpr uint8_t ITEM_COMMAND_TEXT = 65;
constexpr uint8_t ITEM_PAYLOAD = 70;
constexpr uint8_t ITEM_SIDE_DATA = 83;
constexpr uint8_t ITEM_ACCOUNT_LOGIN = 112;
constexpr uint8_t ITEM_MAX_SESSIONS = 114;
constexpr uint8_t ITEM_SESSION_INDEX = 48;
constexpr uint8_t ITEM_SEGMENT_SIZE = 49;
constexpr uint8_t ITEM_WINDOW = 50;
constexpr uint8_t ITEM_PREDICTED_PORT = 71;
constexpr uint8_t ITEM_MAX_LIFE = 113;
// The grant's relay offer: the relay's IPv4 address (4 bytes), its port
// (2 bytes) and this side's credential (opaque, 1 to kRelayCredentialMax
// bytes); and the credential again in a bind.
constexpr uint8_t ITEM_RELAY = 120;
constexpr uint8_t ITEM_RELAY_CREDENTIAL = 121;
constexpr int kRelayCredentialMax = 64;
// The relay's cookie for the address a bind came from, which the next bind
// echoes to prove that the side receives there (1 to kRelayCookieMax bytes).
constexpr uint8_t ITEM_RELAY_COOKIE = 122;
constexpr int kRelayCookieMax = 32;

// ---- Service messages (channel 0) -------------------------------------------
constexpr uint16_t MSG_AUTH_REQUEST = 1;
constexpr uint16_t MSG_AUTH_CHALLENGE = 2;
constexpr uint16_t MSG_IDENTIFY = 3;
constexpr uint16_t MSG_STATUS = 4;
constexpr uint16_t MSG_KEEPALIVE = 5;
constexpr uint16_t MSG_SESSION_GRANT = 6;
constexpr uint16_t MSG_CONNECT_REQUEST = 7;
constexpr uint16_t MSG_COMMAND = 9;
constexpr uint16_t MSG_GOODBYE = 11;
constexpr uint16_t MSG_SHUTDOWN = 12;
constexpr uint16_t MSG_SESSION_UP = 33;
constexpr uint16_t MSG_SESSION_DOWN = 34;
constexpr uint16_t MSG_LOCAL_SHUTDOWN = 64;
constexpr uint16_t MSG_RELAY = 80;
constexpr uint16_t MSG_PORT_PROBE = 81;
constexpr uint16_t MSG_PORT_PROBE_REPLY = 82;

// Codes of ITEM_STATUS in a MSG_STATUS from the service, and the details of
// the refusals that name a cause. The service writes the detail least
// significant byte first.
constexpr uint16_t SVC_STATUS_LOGIN = 3;             // detail 0 accepted, else refused
constexpr uint16_t SVC_STATUS_HEARTBEAT = 5;
constexpr uint16_t SVC_STATUS_SESSION_REFUSED = 7;   // a connect request refused; ITEM_PEER_UID
constexpr uint16_t SVC_STATUS_COMMAND = 9;
// Why a login was refused (code 3).
constexpr uint16_t LOGIN_REFUSED_KEY = 1;             // wrong secret, account or password hash
constexpr uint16_t LOGIN_REFUSED_UNKNOWN_DEVICE = 2;  // not in the registry, none enrolled
constexpr uint16_t LOGIN_REFUSED_SECRET_LOST = 3;     // no secret sent, one is enrolled
constexpr uint16_t LOGIN_REFUSED_NO_ENROLLMENT = 4;   // no secret, and none are enrolled
constexpr uint16_t LOGIN_REFUSED_FULL = 5;            // no room for new records
// Why a connect request was refused (code 7).
constexpr uint16_t SESSION_REFUSED_NOT_PERMITTED = 1;
constexpr uint16_t SESSION_REFUSED_UNKNOWN = 2;
constexpr uint16_t SESSION_REFUSED_OFFLINE = 3;
constexpr uint16_t SESSION_REFUSED_SESSION_LIMIT = 4;
constexpr uint16_t SESSION_REFUSED_NOT_LOGGED_IN = 5;
constexpr uint16_t SESSION_REFUSED_SELF = 6;

// ---- Peer messages (destination = the receiver's session index) -------------
constexpr uint16_t MSG_HELLO = 32;
constexpr uint16_t MSG_CLOSE = 36;
constexpr uint16_t MSG_PREDICTED_PORT = 83;
// Between a session and the relay its grant offered, in the clear with
// destination 0xFFFE: the bind (the credential, and the relay's cookie once
// it sent one), the relay's answer (the SPI, ITEM_STATUS with a code below,
// and with code 3 the cookie) and the leave (the SPI).
constexpr uint16_t MSG_RELAY_BIND = 88;
constexpr uint16_t MSG_RELAY_BOUND = 89;
constexpr uint16_t MSG_RELAY_LEAVE = 90;
constexpr uint16_t RELAY_STATUS_WAITING = 1;  // bound; the peer's side is not yet
constexpr uint16_t RELAY_STATUS_PAIRED = 2;   // both sides bound: the relay forwards
constexpr uint16_t RELAY_STATUS_PROVE = 3;    // echo ITEM_RELAY_COOKIE in the next bind
// Destinations of a hello before the peer's index is known.
constexpr uint16_t HELLO_LOCAL = 0xFFFF;
constexpr uint16_t HELLO_PUBLIC = 0xFFFE;
// Codes of the session status message (MSG_STATUS on a session).
constexpr uint16_t STATUS_KEEPALIVE = 5;
constexpr uint16_t STATUS_HELLO = 32;

// ---- Tunnel messages (inside a session) -------------------------------------
constexpr uint16_t MSG_TUNNEL_OPEN = 48;
constexpr uint16_t MSG_TUNNEL_CLOSE = 49;
constexpr uint16_t MSG_TUNNEL_DATA = 50;
constexpr uint16_t MSG_TUNNEL_STATUS = 51;
// Item tags with their meaning inside tunnel messages.
constexpr uint8_t ITEM_TUNNEL_PARAMS = 1;
constexpr uint8_t ITEM_OPEN_DATA = 2;
constexpr uint8_t ITEM_ACK = 8;
// Codes of the tunnel status message.
constexpr uint16_t TUNNEL_STATUS_OPEN = 48;
constexpr uint16_t TUNNEL_STATUS_ACK = 50;
// Layout of the tunnel messages, in bytes.
constexpr int kTunnelIdOffset = 12;          // id at 12-13, items or data fields after it
constexpr int kTunnelItemsOffset = 14;       // items of open and status messages
constexpr int kTunnelSequenceOffset = 14;    // data: sequence at 14-15
constexpr int kTunnelReservedOffset = 16;    // data: 16-17 always 0
constexpr int kTunnelPayloadLengthOffset = 18;  // data: payload length at 18-19
constexpr int kTunnelDataHeader = 20;        // id, sequence, 0, payload length; the payload follows
constexpr int kTunnelCloseLength = 14;       // a close carries nothing after the id
constexpr int kTunnelParamsLength = 4;       // flags, then service number
constexpr int kTunnelAckLength = 4;          // cumulative ack, then head of the receive queue
constexpr int kTunnelStatusLength = 4;       // code, then result
