#include "http/transport.h"

#include <utility>

#include <boost/asio/use_awaitable.hpp>

namespace dravik::http {
namespace {

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(Client client) : client_(std::move(client)) {}
  boost::asio::awaitable<Result<Response>> async_send(Request request) override {
    // The completion-token form takes the client's shared state with it, so
    // the request does not depend on this object outliving it.
    return client_.async_send(std::move(request), boost::asio::use_awaitable);
  }

 private:
  const Client client_;
};

}  // namespace

Transport::~Transport() = default;

std::shared_ptr<Transport> curl_transport(Client client) { return std::make_shared<CurlTransport>(std::move(client)); }

std::shared_ptr<Transport> curl_transport(ClientOptions options) { return curl_transport(Client(std::move(options))); }

}  // namespace dravik::http
