/*
 * Creates the shared pool of eight threads on first use.
 */
#include "common/async.hpp"

namespace kestro {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

}  // namespace kestro
