/* The floor under doVuvidu-report's read: opens the journal files given,
 * adds the report's matches (the program's four MESSAGE_IDs) and
 * enumerates every field of every matched entry, and nothing more. What
 * the report takes beyond this is its own cost.
 *   journal-floor FILE... */
#include <stdio.h>

#include <systemd/sd-journal.h>

int main(int argc, char** argv) {
  static const char* const ids[] = {
      "MESSAGE_ID=f5bff0b45f9a4ed5ab40e276c7427dec", "MESSAGE_ID=4c5d7652843849b2946b5710746e7416",
      "MESSAGE_ID=e67ab5de23d949d4974a4296caaede28", "MESSAGE_ID=df956c95629b4867852f4d151a68a3b1"};
  sd_journal* journal;
  if (argc < 2 || sd_journal_open_files(&journal, (const char**)argv + 1, 0) < 0) {
    fputs("usage: journal-floor FILE...\n", stderr);
    return 2;
  }
  sd_journal_set_data_threshold(journal, 0);
  for (int i = 0; i < 4; ++i) sd_journal_add_match(journal, ids[i], 0);
  sd_journal_seek_head(journal);
  long entries = 0, fields = 0;
  int result;
  while ((result = sd_journal_next(journal)) > 0) {
    const void* data;
    size_t length;
    entries += 1;
    sd_journal_restart_data(journal);
    while (sd_journal_enumerate_data(journal, &data, &length) > 0) fields += 1;
  }
  sd_journal_close(journal);
  printf("%ld entries, %ld fields\n", entries, fields);
  return result < 0 ? 1 : 0;
}
