// Texts the page shows in more than one place.
export const TEXT = {
  loading: "Loading...",
  serverOk: "OK",
  serverErr: "ERR",
  liveConnected: "connected",
  liveReconnecting: "disconnected, reconnecting...",
  noAnswer: "the server gave no usable answer",
  signInHint:
    "This server asks for a token: the one it was started with (--token or BRASK_TOKEN) or an " +
    "API key. The server keeps it in a cookie that scripts cannot read; the page keeps nothing.",
};
