#include "http/http_session.h"

#include <boost/beast/http/error.hpp>

namespace orva {

HttpReadResult classifyReadError(const boost::system::error_code& ec) {
  namespace bhttp = boost::beast::http;
  if (ec == bhttp::error::header_limit) return HttpReadResult::HeaderTooLarge;
  if (ec == bhttp::error::body_limit) return HttpReadResult::BodyTooLarge;
  // A client that stops sending halfway is gone or broken: there is nobody
  // sensible to answer.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return HttpReadResult::Closed;
  }
  // Every other complaint of the parser is about the bytes themselves.
  static const boost::system::error_category& parserErrors =
      bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() == parserErrors) return HttpReadResult::Malformed;
  // Socket errors, the deadline, a listener closing the connection.
  return HttpReadResult::Closed;
}

}  // namespace orva
