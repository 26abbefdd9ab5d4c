// The HTTPS session and its TLS context: the connection template over a TLS stream, compiled
// apart from the plain one.
#include "http/listener_session.h"

#include <fmt/format.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/listener_connection.h"

namespace solbrane::listener_detail {

// A refused curve or cipher list, certificate or key comes back as an Error, the file errors with
// their path.
Result<std::shared_ptr<asio::ssl::context>> makeTlsContext(const ListenerConfig& config) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Without the server preference the client's order would choose among the TLS 1.2 suites, and
  // the order of the list below would not count.
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // The cipher list governs TLS 1.2 only; OpenSSL keeps the TLS 1.3 suites in a separate setting,
  // left here at its default.
  if (SSL_CTX_set1_groups_list(native, "P-521:P-384:P-256") != 1 ||
      SSL_CTX_set_cipher_list(native,
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:"
                              "AES256-GCM-SHA384:AES256-SHA") != 1) {
    return Error{"tls: the configured curves or cipher suites are not available"};
  }
  boost::system::error_code ec;
  context->use_certificate_chain_file(config.certificateFile.string(), ec);
  if (ec) return Error{fmt::format("open {}: {}", config.certificateFile.string(), ec.message())};
  // The key is loaded after the chain, so OpenSSL checks it against the certificate and reports a
  // mismatch here rather than in a handshake.
  context->use_private_key_file(config.privateKeyFile.string(), asio::ssl::context::pem, ec);
  if (ec) return Error{fmt::format("open {}: {}", config.privateKeyFile.string(), ec.message())};
  return context;
}

asio::awaitable<void> tlsSession(tcp::socket socket, std::shared_ptr<ServeState> state,
                                 std::shared_ptr<asio::ssl::context> context) {
  const OpenConnection open(state->counters);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
  // This deadline already covers the handshake: a client that connects and stays silent ends in
  // handshakeError.
  beast::get_lowest_layer(stream).expires_after(state->timeouts.header);
  auto [handshakeError] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (handshakeError) co_return;
  Connection<beast::ssl_stream<beast::tcp_stream>> connection(stream, *state);
  co_await connection.serve();
  // A fresh deadline, because async_shutdown also waits for the client's close_notify, which may
  // never come.
  beast::get_lowest_layer(stream).expires_after(state->timeouts.write);
  co_await stream.async_shutdown(use_tuple);
}

}  // namespace solbrane::listener_detail
