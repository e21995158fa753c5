// A few threads kept to run one piece of work at a time on all of them: the
// start-up scan reads records on them and then compares the index, and
// waking kept threads costs far less than starting and joining new ones.
#ifndef TULM_INTERNAL_SESSIONSTORE_CREW_H_
#define TULM_INTERNAL_SESSIONSTORE_CREW_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tulm::sessionstore {

class Crew {
 public:
  // `threads` counts the caller's; the others start at the first Run.
  explicit Crew(size_t threads);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew();

  // Runs `work` on every thread of the crew, the caller's among them, and
  // returns when each has finished it. The caller runs `first` before it
  // joins in, while the others already work. One Run at a time.
  void Run(const std::function<void()>& work, const std::function<void()>& first = nullptr);

 private:
  void Serve();

  const size_t size_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void()>* work_ = nullptr;
  uint64_t round_ = 0;
  size_t busy_ = 0;
  bool stop_ = false;
};

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_CREW_H_
