#include "base/blocking.h"

namespace tarnwick {

BlockingPool::BlockingPool(size_t threads) : pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { pool_.join(); }

}  // namespace tarnwick
