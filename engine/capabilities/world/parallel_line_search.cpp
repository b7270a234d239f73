#include "engine/capabilities/world/parallel_line_search.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/async/runtime.hpp"
#include "engine/capabilities/world/search_walker.hpp"

namespace nimbrell::grep {

LineCollector::LineCollector(std::filesystem::path path, LineSearchResults& results, std::uint64_t limit)
    : path_(std::move(path)), results_(results), limit_(limit) {}

bool LineCollector::matched(std::uint64_t line_number, std::string_view line) {
    results_.records.push_back(LineRecord{LineRecordKind::Match, line_number, path_, std::string(line)});
    ++results_.match_count;
    return results_.match_count < limit_;
}

bool LineCollector::context(std::uint64_t line_number, std::string_view line) {
    results_.records.push_back(LineRecord{LineRecordKind::Context, line_number, path_, std::string(line)});
    return true;
}

bool LineCollector::context_break() {
    results_.records.push_back(LineRecord{LineRecordKind::Break, 0, {}, {}});
    return true;
}

namespace {

// The most threads that search files at once. Files go to them in batches, since most files of a
// tree are small and a hand-over per file cost more in waking threads than searching them; the
// first few go one by one, so that a search of a few large files still spreads over the threads.
// The window bounds how far the walk runs ahead of the merge, and with it the results held for
// files not yet merged.
constexpr unsigned most_search_threads = 8;
constexpr std::size_t batch_files = 64;
constexpr std::size_t window_batches = 64;
// The bytes of opened files a helper is asked for (besides one for each batch that waits): waking
// a pool thread costs tens of microseconds here (hundreds on a busy machine), which a search of a
// few small files does not make up for; the thread that walks searches those itself.
constexpr std::uint64_t helper_worth_bytes = 256 * 1024;

// The most threads a run searches on. The processor count is read once: the library reads it from
// /sys on every call, three system calls each grep paid.
unsigned search_thread_limit() {
    static unsigned const limit = std::clamp(std::thread::hardware_concurrency(), 1u, most_search_threads);
    return limit;
}

// Tells the processor that this thread spins waiting for another.
inline void pause() {
#if defined(__SSE2__)
    _mm_pause();
#endif
}

class ParallelLineSearch;

// Collects the lines of one file into its own results, up to `limit` matches, and gives up the
// file early once the run has no use for it any more. Its size, once opened, goes to the run.
class FileCollector final : public world::LineSink {
public:
    FileCollector(ParallelLineSearch& run, world::SharedPath const& path, LineSearchResults& results,
                  std::uint64_t limit, std::atomic<bool> const& abandoned)
        : run_(run), path_(path), results_(results), limit_(limit), abandoned_(abandoned) {}

    void opened(std::uint64_t size) override;

    bool matched(std::uint64_t line_number, std::string_view line) override {
        results_.records.push_back(LineRecord{LineRecordKind::Match, line_number, path_, std::string(line)});
        ++results_.match_count;
        return results_.match_count < limit_ && !abandoned_.load(std::memory_order_relaxed);
    }

    bool context(std::uint64_t line_number, std::string_view line) override {
        results_.records.push_back(LineRecord{LineRecordKind::Context, line_number, path_, std::string(line)});
        return !abandoned_.load(std::memory_order_relaxed);
    }

    bool context_break() override {
        results_.records.push_back(LineRecord{LineRecordKind::Break, 0, {}, {}});
        return !abandoned_.load(std::memory_order_relaxed);
    }

private:
    ParallelLineSearch& run_;
    world::SharedPath const& path_; // one for all the file's records
    LineSearchResults& results_;
    std::uint64_t limit_;
    std::atomic<bool> const& abandoned_;
};

// A run whose files are searched by several threads while its outcome stays that of searching
// them one after another in walk order. The calling thread walks, queues the entries that may be
// files in batches into a window of numbered slots, and merges finished slots in walk order; worker
// threads take slots in order, settle which entries are files to search (links, the job's file
// predicate) and search each into its own results. The merge cuts the file
// that reaches the limit after the limit's match (where a one-by-one search would have stopped it)
// and then ends the run: files queued behind it were searched ahead for nothing and are dropped
// unmerged. Cancellation is tested before a file is started, by whoever starts it; the merge ends
// at the first file that was not started, so the run holds whole files in walk order.
class ParallelLineSearch : public std::enable_shared_from_this<ParallelLineSearch> {
public:
    explicit ParallelLineSearch(LineSearchJob const& job)
        : job_(job), slots_(window_batches), thread_limit_(search_thread_limit()),
          own_searcher_(world::build_line_searcher(job.context_lines)) {}

    ParallelLineSearch(ParallelLineSearch const&) = delete;
    ParallelLineSearch& operator=(ParallelLineSearch const&) = delete;

    // Helpers are told to stop and waited for whatever way the run ends, so none searches once
    // the job is gone. A helper the pool starts later holds this object but touches nothing else.
    ~ParallelLineSearch() { shut_down(); }

    LineSearchRun run() {
        world::SearchWalker walker =
            world::build_search_walker(job_.root, job_.dir_skip, job_.user_folders, job_.ignore_files);
        std::vector<FileWork> batch;
        batch.reserve(batch_files);
        std::uint64_t files_queued = 0;
        while (std::optional<world::WalkEntry> entry = walker.next()) {
            if (finished_ || job_.cancel.is_cancelled()) break;
            if (entry->kind == world::EntryKind::Directory) continue;
            // Whether it is a file to search is settled by the thread that searches it, so that
            // the walk is all this thread does.
            FileWork file;
            file.walked_path = std::move(entry->path);
            file.kind = entry->kind;
            ++files_queued;
            // The first few go one by one. Whether one is large enough for a helper is told by
            // its search's open (file_opened), not by looking at every file here as well.
            bool const alone = files_queued <= thread_limit_;
            batch.push_back(std::move(file));
            if (batch.size() >= batch_files || alone) {
                queue(std::move(batch));
                batch.clear(); // moved from: empty it for the next batch
                batch.reserve(batch_files);
            }
        }
        if (!batch.empty()) queue(std::move(batch));
        // The walk is over: what is queued is merged (or dropped, once the run finished).
        std::unique_lock lock(mutex_);
        while (!finished_ && merged_ < queued_) merge_or_wait(lock);
        lock.unlock();
        shut_down();
        if (failure_) std::rethrow_exception(failure_);
        run_.helpers_asked = posted_helpers_;
        return std::move(run_);
    }

    // A file's search opened it: a large one makes a helper worth its wake-up for the slots that
    // wait behind it.
    void file_opened(std::uint64_t size) {
        if (job_.helpers == nullptr) return;
        std::uint64_t const before = opened_bytes_.fetch_add(size, std::memory_order_relaxed);
        // Only a file that takes the total past another helper's worth can change the answer, so
        // the many small files of a large tree take no lock for it.
        if ((before + size) / helper_worth_bytes == before / helper_worth_bytes) return;
        std::lock_guard const lock(mutex_);
        if (!finished_) ask_for_helper(false);
    }

private:
    // What became of a queued entry.
    enum class FileState : std::uint8_t {
        NotStarted, // the run was cancelled (or had ended) before it
        Skipped,    // no regular file, or one the job leaves out: not searched
        Searched,
    };

    // One entry of a batch and what its search found.
    struct FileWork {
        std::string walked_path;
        world::EntryKind kind = world::EntryKind::Other;
        std::filesystem::path path;
        LineSearchResults results;
        FileState state = FileState::NotStarted;
    };

    enum class SlotState : std::uint8_t { Queued, Searching, Searched };

    struct Slot {
        std::vector<FileWork> files;
        std::exception_ptr failure;
        SlotState state = SlotState::Queued;
    };

    Slot& slot(std::uint64_t number) { return slots_[number % slots_.size()]; }

    // Puts a batch in the window, first making room by merging, and lets a worker know.
    void queue(std::vector<FileWork> files) {
        // The workers hold the lock only for a moment: waiting for it by spinning a little
        // spares the walk a sleep and a wake-up on most hand-overs.
        std::unique_lock lock(mutex_, std::defer_lock);
        for (int spin = 0; spin < 256 && !lock.try_lock(); ++spin) pause();
        if (!lock.owns_lock()) lock.lock();
        while (!finished_ && queued_ - merged_ >= slots_.size()) merge_or_wait(lock);
        if (finished_) return;
        Slot& s = slot(queued_);
        s.files = std::move(files);
        s.failure = nullptr;
        s.state = SlotState::Queued;
        ++queued_;
        if (idle_workers_ > 0) work_ready_.notify_one();
        ask_for_helper(s.files.size() > 1);
    }

    // Asks the pool for one more helper when work waits for one: a batch of files is worth one,
    // single files are once the files opened hold enough bytes for one more. Called with the
    // lock held.
    void ask_for_helper(bool batch) {
        bool const worth_a_helper =
            batch || opened_bytes_.load(std::memory_order_relaxed) >= (posted_helpers_ + 1) * helper_worth_bytes;
        if (job_.helpers != nullptr && worth_a_helper && queued_ - taken_ > idle_workers_ + waiting_helpers_ &&
            posted_helpers_ < thread_limit_) {
            // Helpers are asked for only as work waits for them: a search of one file costs none.
            try {
                job_.helpers->post_blocking([self = shared_from_this()] { self->work(); });
                ++posted_helpers_;
                ++waiting_helpers_;
            } catch (std::exception const&) {
                // No helper to be had: the ones running, or this thread, do the searching.
            }
        }
    }

    // Merges the next slot when it is done; otherwise searches it here when no worker has taken
    // it yet, or waits for the worker that has.
    void merge_or_wait(std::unique_lock<std::mutex>& lock) {
        Slot& head = slot(merged_);
        switch (head.state) {
            case SlotState::Searched:
                merge(head, lock);
                return;
            case SlotState::Queued:
                ++taken_;
                head.state = SlotState::Searching;
                search(merged_, own_searcher_, lock);
                return;
            case SlotState::Searching:
                slot_done_.wait(lock);
                return;
        }
    }

    // Appends a finished slot to the run as a one-by-one search would have collected it.
    void merge(Slot& head, std::unique_lock<std::mutex>& lock) {
        ++merged_;
        if (head.failure) {
            failure_ = head.failure;
            finish();
            return;
        }
        std::vector<FileWork> files = std::move(head.files);
        lock.unlock();
        bool done = false;
        for (FileWork& file : files) {
            if (file.state == FileState::NotStarted) {
                done = true; // cancelled before this file was started: nothing after it counts either
                break;
            }
            if (file.state == FileState::Skipped) continue;
            ++run_.files_searched;
            std::vector<LineRecord>& out = run_.results.records;
            for (LineRecord& record : file.results.records) {
                bool const is_match = record.kind == LineRecordKind::Match;
                out.push_back(std::move(record));
                if (is_match && ++run_.results.match_count >= job_.limit) break;
            }
            if (run_.results.match_count >= job_.limit) {
                done = true;
                break;
            }
        }
        lock.lock();
        merged_matches_.store(run_.results.match_count, std::memory_order_relaxed);
        if (done) finish();
    }

    // Ends the run: no batch is queued or started any more, searches under way are given up.
    void finish() {
        finished_ = true;
        abandoned_.store(true, std::memory_order_relaxed);
        work_ready_.notify_all();
    }

    // Searches the files of a slot taken by this thread; called and returns with the lock held.
    void search(std::uint64_t number, world::LineSearcher& searcher, std::unique_lock<std::mutex>& lock) {
        Slot& s = slot(number);
        lock.unlock();
        // The merge takes at most what the limit leaves, and what it leaves only shrinks; the
        // files before this one in the batch are merged before it.
        std::uint64_t budget = job_.limit - merged_matches_.load(std::memory_order_relaxed);
        try {
            for (FileWork& file : s.files) {
                if (budget == 0 || abandoned_.load(std::memory_order_relaxed) || job_.cancel.is_cancelled()) break;
                file.path = std::filesystem::path(std::move(file.walked_path));
                if (!wanted(file)) {
                    file.state = FileState::Skipped;
                    file.path = std::filesystem::path();
                    continue;
                }
                file.state = FileState::Searched;
                world::SharedPath const path(std::move(file.path));
                FileCollector collector(*this, path, file.results, budget, abandoned_);
                // A failed file keeps what it gave; the error itself is not the caller's concern.
                (void)searcher.search_file(job_.matcher, path, collector);
                budget -= std::min(budget, file.results.match_count);
            }
        } catch (...) {
            s.failure = std::current_exception();
        }
        lock.lock();
        s.state = SlotState::Searched;
        // Only the slot next in line can let the merge go on.
        if (number == merged_) slot_done_.notify_one();
    }

    // Whether a walked entry is a file the job searches.
    bool wanted(FileWork const& file) const {
        if (file.kind != world::EntryKind::File) {
            // Links are followed here; whatever cannot be looked at is no file.
            struct stat st {};
            if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
            // The walk stays inside its root, but a link may point anywhere: where the job is
            // confined, it is searched only when its target lies inside too.
            if (job_.confine_to && !world::resolves_within(file.path, *job_.confine_to)) return false;
        }
        return !job_.file_skip || !(*job_.file_skip)(file.path);
    }

    // A helper's loop on a thread of the pool. One that starts after the run finished leaves at
    // once: the job it would read may be gone.
    void work() {
        std::unique_lock lock(mutex_);
        --waiting_helpers_;
        if (finished_) return;
        ++running_helpers_;
        lock.unlock();
        world::LineSearcher searcher = world::build_line_searcher(job_.context_lines);
        lock.lock();
        for (;;) {
            while (!finished_ && taken_ == queued_) {
                ++idle_workers_;
                work_ready_.wait(lock);
                --idle_workers_;
            }
            if (finished_) break;
            std::uint64_t const number = taken_++;
            slot(number).state = SlotState::Searching;
            search(number, searcher, lock);
        }
        if (--running_helpers_ == 0) helpers_done_.notify_all();
    }

    // Ends the run if it is still going, and waits for the helpers that are running.
    void shut_down() {
        std::unique_lock lock(mutex_);
        finish();
        helpers_done_.wait(lock, [this] { return running_helpers_ == 0; });
    }

    LineSearchJob const& job_;
    std::vector<Slot> slots_;
    unsigned const thread_limit_;
    world::LineSearcher own_searcher_;
    LineSearchRun run_;

    std::mutex mutex_;
    std::condition_variable work_ready_; // a slot was queued, or the run finished
    std::condition_variable slot_done_;  // the slot next to merge was searched
    std::uint64_t queued_ = 0;           // slots ever queued; slot n lives at n % window
    std::uint64_t taken_ = 0;            // slots a thread has started on
    std::uint64_t merged_ = 0;           // slots merged
    std::size_t idle_workers_ = 0;
    bool finished_ = false;               // the limit reached, cancelled, failed or done: nothing more is merged
    std::atomic<bool> abandoned_ = false; // `finished_` for searches under way
    std::atomic<std::uint64_t> merged_matches_ = 0;
    std::exception_ptr failure_;
    std::condition_variable helpers_done_;        // the last running helper left
    unsigned posted_helpers_ = 0;                 // helpers asked of the pool
    std::atomic<std::uint64_t> opened_bytes_ = 0; // the size of the files whose search opened them
    unsigned waiting_helpers_ = 0;                // asked for, not started yet
    unsigned running_helpers_ = 0;                // started and not yet left
};

void FileCollector::opened(std::uint64_t size) {
    run_.file_opened(size);
}

} // namespace

LineSearchRun run_line_search(LineSearchJob job) {
    if (job.limit == 0) return {};
    auto search = std::make_shared<ParallelLineSearch>(job);
    return search->run();
}

} // namespace nimbrell::grep
