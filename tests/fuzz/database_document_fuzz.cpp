// Fuzz target for the whole-database document (the record service's answer, the legacy file's
// text). Whatever loads must write out a document that loads again to the same state, the id
// counter must stay usable, and the document assembled from the records' own texts must be the
// same bytes as the one written whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/loop/clock.h"
#include "server/account_database.h"
#include "server/record_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static talvor::ManualClock clock;
    talvor::AccountDatabase db(clock, "/nonexistent/talvor_fuzz", talvor::AccountDatabase::LogSink{});
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!db.load_json(text)) return 0;
    if (db.next_char_id() < 1 || db.is_dirty()) std::abort();
    const std::string once = db.to_json();
    talvor::RecordDocument assembled;
    assembled.apply(db.all_records());
    if (assembled.assemble() != once) std::abort();
    talvor::AccountDatabase again(clock, "/nonexistent/talvor_fuzz", talvor::AccountDatabase::LogSink{});
    if (!again.load_json(once)) std::abort();
    if (again.to_json() != once || again.next_char_id() != db.next_char_id()) std::abort();
    if (again.account_count() != db.account_count() || again.total_characters() != db.total_characters()) std::abort();
    return 0;
}
