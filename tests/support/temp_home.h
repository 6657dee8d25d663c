// A temporary HOME (and optionally working directory) for one test.
//
//   TTempHome home;          // HOME points to a new empty folder; the
//                            // application folder cache is reset
//   home.path(), home.app_folder()
//
// The destructor restores HOME (and the working directory, if changed),
// resets the cache again and removes the folder.
#ifndef BREVANTO_TESTS_SUPPORT_TEMP_HOME_H_
#define BREVANTO_TESTS_SUPPORT_TEMP_HOME_H_

#include <string>

class TTempHome {
 public:
  // With `chdir_into` the working directory moves into the folder too.
  explicit TTempHome(bool chdir_into = false);
  ~TTempHome();
  TTempHome(const TTempHome&) = delete;
  TTempHome& operator=(const TTempHome&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/Movira"
  std::string app_folder() const;

 private:
  std::string path_;
  bool had_home_ = false;
  std::string old_home_;
  std::string old_cwd_;
};

#endif  // BREVANTO_TESTS_SUPPORT_TEMP_HOME_H_
