// Operation errors and the answers of failed web forms.
#include "server/core/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "store/store.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(StatusOf, Cases) {
  const Error cause("boom");
  struct Case {
    std::string name;
    Error err;
    int want;
  };
  // The table fixes how a status is found. Wrapping keeps the status of the error inside, and a
  // status of 0 leaves the choice to the cause. notFound makes a 404 only of nothing or of the
  // store's not-found error; any other cause keeps its own status. inputError turns a lookup that
  // found nothing into 400, yet a plain failure stays 500.
  const Case kCases[] = {
      // Only a refusal the caller can read is the caller's fault; a store or git failure and a
      // cancelled call are the server's.
      {"plain error", Error("plain"), 500},
      {"input error", Error::Localised("err.json"), 400},
      {"input error, wrapped", Wrap("publish", Error::Localised("err.tag", {base::Arg("v1")})),
       400},
      {"cancelled call", base::ErrCanceled, 500},
      {"cancelled call, wrapped", Wrap("read token", base::ErrCanceled), 500},
      {"deadline", base::ErrDeadlineExceeded, 500},
      {"store's not-found error", store::ErrNotFound, 404},
      {"not found, wrapped", Wrap("load repo", store::ErrNotFound), 404},
      {"operation error without status around not found", opError(0, store::ErrNotFound), 404},
      {"operation error without status around a plain error", opError(0, cause), 500},
      {"fail 409", opError(409, cause), 409},
      {"fail 403, wrapped", Wrap("merge", opError(403, cause)), 403},
      {"fail without cause", opError(503), 503},
      {"notFound of nothing", notFound(), 404},
      {"notFound of not found", notFound(store::ErrNotFound), 404},
      {"notFound of a store failure", notFound(cause), 500},
      {"notFound of an input error", notFound(Error::Localised("err.json")), 400},
      {"bad path", errBadPath, 400},
      {"inputError of a refusal", inputError(Error::Localised("err.json")), 400},
      {"inputError of a lookup that found nothing", inputError(store::ErrNotFound), 400},
      {"inputError of a store failure", inputError(Error("disk I/O error")), 500},
      {"inputError of a cancelled call", inputError(base::ErrCanceled), 500},
  };
  for (const auto& c : kCases) EXPECT_EQ(statusOf(c.err), c.want) << c.name;
}

TEST(Fail, TextAndCause) {
  const Error cause = Error::Localised("err.repoExists", {base::Arg("ann/garden")});
  const Error e = opError(409, cause);
  // An operation error adds no text of its own when it has a cause. The cause can still be found
  // in it, both by comparison and as the localised part that translation needs.
  EXPECT_EQ(e.Text(), cause.Text());
  EXPECT_TRUE(e.Is(cause));
  // This must be an ASSERT: the next line follows the pointer, which is null for an error without
  // a localised part.
  ASSERT_NE(e.AsLocalised(), nullptr);
  EXPECT_EQ(e.AsLocalised()->key, "err.repoExists");

  // Without a cause the text is the standard reason phrase of the HTTP status.
  EXPECT_EQ(opError(409).Text(), "Conflict");
  EXPECT_EQ(opError(502).Text(), "Bad Gateway");
  EXPECT_EQ(opError(0, store::ErrNotFound).Text(), store::ErrNotFound.Text());

  EXPECT_EQ(notFound().Text(), "not found");
  EXPECT_EQ(notFound(store::ErrNotFound).Text(), "not found");
  EXPECT_TRUE(notFound(cause).Is(cause));
  // The text is that of a missing page, but the status is 400, so a caller must not derive one
  // from the other.
  EXPECT_EQ(errBadPath.Text(), "not found");
  EXPECT_EQ(errBadPath.Status(), 400);
}

TEST(Translate, MessagesAndErrorsInTheRequestLanguage) {
  auto r = http::Request::Make("GET", "/", {{"Cookie", "wendrix_lang=nl"}});
  EXPECT_EQ(tr(r, "err.notFound"), "niet gevonden");
  // Formatted with the arguments, in the request's language.
  EXPECT_EQ(tr(r, "flash.welcome", {base::Arg("ann")}), "Welkom, ann");
  // Arguments may also be passed directly, numbers included; they fill the places in the text in
  // their order.
  EXPECT_EQ(tr(r, "dash.pageOf", 2, 5), "Pagina 2 van 5");
  // Every key has its Dutch text now; one that no catalog has stands for itself (the fallback
  // to English is the lookup's, checked with the i18n module's own catalogs).
  EXPECT_EQ(tr(r, "no.such.key"), "no.such.key");
  // A null error means that nothing went wrong and gives an empty text, so callers need no test of
  // their own.
  EXPECT_EQ(trErr(r, nullptr), "");
  EXPECT_EQ(trErr(r, Error("raw text")), "raw text");
  // The localised part is found through both layers, and the prefix "context" is not shown to the
  // person.
  EXPECT_EQ(trErr(r, Wrap("context", opError(404, Error::Localised("err.notFound")))),
            "niet gevonden");
}

// The logger's callback holds the address of this object, so a Logged has to stay where it was
// built. The lines are declared before the logger, which makes them ready before anything can be
// logged and keeps them until the logger is gone.
struct Logged {
  std::vector<std::string> lines;
  base::Logger log{[this](std::string_view line) { lines.emplace_back(line); }};
};

// The server keeps a pointer to the logger next to it, so this object must not be copied or moved
// either. Each test, or each case that counts log lines, builds its own.
struct FormServer {
  FormServer() {
    srv.Cfg.BaseURL = "http://127.0.0.1:3000";
    srv.AdoptStorage("/srv/wendrix");
    srv.Log = &logged.log;
  }
  // Declared before the server and therefore destroyed after it: the server's pointer to the
  // logger stays valid for its whole life.
  Logged logged;
  Server srv;

  // Posts one form and gives its result to uiOK. The address to go back to has a query that the
  // posted path lacks, so a check of Location shows that the given address is used and not the
  // request's own.
  std::unique_ptr<http::Recorder> answer(const Status& result, bool* ok, std::string lang = "en") {
    auto r =
        http::Request::Make("POST", "/ann/garden/-/branches", {{"Cookie", "wendrix_lang=" + lang}});
    auto w = std::make_unique<http::Recorder>();
    *ok = srv.uiOK(*w, r, "/ann/garden/-/branches?tab=all", result);
    return w;
  }
};

TEST(UiOK, SuccessAnswersNothing) {
  FormServer fs;
  // The flag starts with the opposite of the expected value, here and in the tests below, so that
  // the check proves uiOK returned it.
  bool ok = false;
  auto w = fs.answer({}, &ok);
  EXPECT_TRUE(ok);
  // On success uiOK must leave the response untouched, because the handler still has its own
  // answer to send.
  EXPECT_FALSE(w->HeadersSent());
  EXPECT_THAT(w->Body(), IsEmpty());
  EXPECT_THAT(fs.logged.lines, IsEmpty());
}

TEST(UiOK, ConflictGoesBackWithTheErrorShownOnce) {
  FormServer fs;
  bool ok = true;
  auto w = fs.answer(Fail(opError(409, Error::Localised("err.tagExists", {base::Arg("v1")}))), &ok);
  EXPECT_FALSE(ok);
  // With 303 the browser follows with a GET, so reloading the page it lands on does not send the
  // form again.
  EXPECT_EQ(w->Code(), 303);
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/ann/garden/-/branches?tab=all");

  // The next page shows the error once, with no notice.
  std::string cookies;
  // Plays the browser's part: of each Set-Cookie line only the name and value before the first
  // semicolon go back, joined by "; " into one Cookie header.
  for (const auto& line : w->SentHeaders().Values("Set-Cookie")) {
    if (!cookies.empty()) cookies += "; ";
    cookies += line.substr(0, line.find(';'));
  }
  EXPECT_THAT(cookies, HasSubstr("wendrix_error="));
  EXPECT_THAT(cookies, ::testing::Not(HasSubstr("wendrix_notice=")));
  auto next = http::Request::Make("GET", "/ann/garden/-/branches", {{"Cookie", cookies}});
  http::Recorder nw;
  // Building the view reads the one-shot cookie and also clears it. Nothing has been sent at this
  // point, so the loop below looks at Header() and not at SentHeaders().
  View v = fs.srv.view(nw, next, "");
  EXPECT_EQ(v.Err, i18n::T(i18n::Lang("en"), "err.tagExists", base::Arg("v1")));
  EXPECT_EQ(v.Notice, "");
  // The page cleared the cookie: a browser sends nothing on the page after.
  for (const auto& line : nw.Header().Values("Set-Cookie"))
    EXPECT_THAT(line, HasSubstr("Max-Age=0"));
  // A refusal of input is no server error, and the log never holds what was typed.
  ASSERT_EQ(fs.logged.lines.size(), 1u);
  EXPECT_THAT(fs.logged.lines[0], HasSubstr("level=INFO"));
  // The log names the refusal by its catalog key. The argument "v1" is what the person typed and
  // must not appear there.
  EXPECT_THAT(fs.logged.lines[0], HasSubstr("reason=err.tagExists"));
  EXPECT_THAT(fs.logged.lines[0], ::testing::Not(HasSubstr("v1")));
  EXPECT_THAT(fs.logged.lines[0], ::testing::Not(HasSubstr("git-commit")));
}

TEST(UiOK, PlainTextAnswers) {
  FormServer fs;
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string body;
  };
  // These statuses are answered in place as text, with no redirect. A localisable error is
  // translated to the Dutch of the request and a plain one is given as it stands. The 404 body is
  // one fixed text whatever the cause, so the answer does not reveal that a private repository
  // exists.
  const Case kCases[] = {
      {"forbidden", opError(403, Error::Localised("err.forbidden")), 403,
       i18n::T(i18n::Lang("nl"), "err.forbidden") + "\n"},
      {"unauthorised", opError(401, Error("sign in first")), 401, "sign in first\n"},
      {"internal", opError(500, Error::Localised("err.notFound")), 500, "niet gevonden\n"},
      {"not found never shows its cause", opError(404, Error("repository ann/secret is private")),
       404, "404 page not found\n"},
      {"store's not found", store::ErrNotFound, 404, "404 page not found\n"},
      // A failed git or store call is the server's failure, never a refusal of the form.
      {"git failure", Error("exit status 128: fatal: cannot lock ref"), 500,
       "exit status 128: fatal: cannot lock ref\n"},
      {"cancelled call", Wrap("read repository", base::ErrCanceled), 500,
       "read repository: context canceled\n"},
  };
  for (const auto& c : kCases) {
    bool ok = true;
    auto w = fs.answer(Fail(c.err), &ok, "nl");
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(w->Code(), c.status) << c.name;
    EXPECT_EQ(w->Body(), c.body) << c.name;
    EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    // With nosniff a browser keeps to the declared plain text, so an error that contains markup is
    // not rendered as a page.
    EXPECT_EQ(w->SentHeaders().Get("X-Content-Type-Options"), "nosniff") << c.name;
    // The person has already read the error in the body. A cookie would show it a second time on
    // the next page.
    EXPECT_TRUE(w->SentHeaders().Values("Set-Cookie").empty()) << c.name;
  }
}

TEST(UiOK, OtherStatusesRedirectWithTheCommitProblem) {
  FormServer fs;
  for (const Error& err : {opError(502), opError(503)}) {
    // Both rounds share one server, so the lines of the first must go before the second counts its
    // own.
    fs.logged.lines.clear();
    bool ok = true;
    auto w = fs.answer(Fail(err), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(w->Code(), 303);
    // Stays empty if no error cookie was set, and the check after the loop then fails.
    std::string error_cookie;
    for (const auto& line : w->SentHeaders().Values("Set-Cookie")) {
      if (line.starts_with("wendrix_error=")) error_cookie = line;
    }
    // No localisable part: the person reads the generic git failure, the log has the detail.
    EXPECT_THAT(error_cookie, HasSubstr("The+file+could+not+be+committed"));
    ASSERT_EQ(fs.logged.lines.size(), 1u);
    EXPECT_THAT(fs.logged.lines[0], HasSubstr("level=ERROR"));
    EXPECT_THAT(fs.logged.lines[0], HasSubstr(err.Text()));
  }
}

TEST(CommitProblem, TranslatesLocalisableErrorsAndLogsEverything) {
  FormServer fs;
  auto r = http::Request::Make("GET", "/", {{"Cookie", "wendrix_lang=nl"}});
  // No error gives no text and no log line, which is why three lines are expected at the end
  // although commitProblem is called four times on this server.
  EXPECT_EQ(fs.srv.commitProblem(r, nullptr), "");
  EXPECT_THAT(fs.logged.lines, IsEmpty());

  const Error localised =
      Wrap("git push", opError(409, Error::Localised("err.tagExists", {base::Arg("v1")})));
  // Only the localised sentence reaches the person; the "git push" put in front by the wrapping
  // does not.
  EXPECT_EQ(fs.srv.commitProblem(r, &localised),
            i18n::T(i18n::Lang("nl"), "err.tagExists", base::Arg("v1")));
  const Error plain("exit status 1");
  EXPECT_EQ(fs.srv.commitProblem(r, &plain), i18n::T(i18n::Lang("nl"), "edit.failGit"));
  // The argument stands for something the person typed. They get it back in the message, but the
  // log line for it, the third, may hold only the key.
  const Error tooLong =
      opError(400, Error::Localised("err.userName", {base::Arg("typed-by-hand")}));
  EXPECT_EQ(fs.srv.commitProblem(r, &tooLong),
            i18n::T(i18n::Lang("nl"), "err.userName", base::Arg("typed-by-hand")));
  // One line for each error in the order of the calls: refusal, failure, refusal. The indexes
  // below depend on that order.
  ASSERT_EQ(fs.logged.lines.size(), 3u);
  // The refusals at info, by their key only; the failure at error, with its cause.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_THAT(fs.logged.lines[i], HasSubstr("level=INFO")) << i;
    EXPECT_THAT(fs.logged.lines[i], ::testing::Not(HasSubstr("v1"))) << i;
    EXPECT_THAT(fs.logged.lines[i], ::testing::Not(HasSubstr("typed-by-hand"))) << i;
  }
  EXPECT_THAT(fs.logged.lines[0], HasSubstr("reason=err.tagExists"));
  EXPECT_THAT(fs.logged.lines[2], HasSubstr("reason=err.userName"));
  EXPECT_THAT(fs.logged.lines[1], HasSubstr("level=ERROR"));
  EXPECT_THAT(fs.logged.lines[1], HasSubstr("exit status 1"));

  Server quiet;  // No logger: nothing to log to, the text is the same.
  EXPECT_EQ(quiet.commitProblem(r, &plain), i18n::T(i18n::Lang("nl"), "edit.failGit"));
}

TEST(Found, StoreFailuresOtherThanNotFoundAreInternal) {
  EXPECT_EQ(*found(Result<int>(7)), 7);
  // Only the store's not-found error becomes a 404. Any other failure passes through with its
  // cause, so a broken disk is not reported as a missing page.
  EXPECT_EQ(statusOf(found(Result<int>(Fail(store::ErrNotFound))).error()), 404);
  EXPECT_EQ(found(Result<int>(Fail(store::ErrNotFound))).error().Text(), "not found");
  const Error disk("disk I/O error");
  auto failed = found(Result<int>(Fail(disk)));
  EXPECT_EQ(statusOf(failed.error()), 500);
  EXPECT_TRUE(failed.error().Is(disk));
}

TEST(ShownAs, APersonReadsTheShownTextTheLogTheCause) {
  auto r = http::Request::Make("GET", "/", {{"Cookie", "wendrix_lang=nl"}});
  // shownAs joins two errors: the first is the cause, which stays in Text() for the log, and the
  // second is the sentence trErr picks for the person.
  Error e = opError(500, shownAs(Error("database is locked"), Error::Localised("err.notFound")));
  EXPECT_EQ(trErr(r, e), "niet gevonden");
  EXPECT_THAT(e.Text(), HasSubstr("database is locked"));
  EXPECT_EQ(statusOf(e), 500);
}

TEST(AnswerForm, SuccessAndEveryKindOfFailure) {
  struct Case {
    std::string name;
    // A handler's outcome is either the address to go to with a notice, or an error. Only an error
    // uses the "/back" address passed to answerForm.
    Result<Redirect> done;
    int status;
    std::string location;  // Empty: no redirect.
    std::string cookie;    // The one-shot cookie set, or empty.
    std::string body;
    bool logged;
  };
  // A 409 returns to the form with the error in a cookie, while 403, 404 and 500 are answered as
  // text. Only the two failures of the server are logged: unlike uiOK, which writes a refusal at
  // info level, answerForm writes nothing for one.
  const Case kCases[] = {
      {"done", Redirect{"/ann/garden", "Saved"}, 303, "/ann/garden", "wendrix_notice=Saved", "",
       false},
      {"refused", Fail(opError(409, Error::Localised("err.tagExists", {base::Arg("v1")}))), 303,
       "/back", "wendrix_error=", "", false},
      {"plain store error", Fail(Error("constraint failed")), 500, "", "", "constraint failed\n",
       true},
      {"forbidden", Fail(opError(403, Error::Localised("err.forbidden"))), 403, "", "",
       i18n::T(i18n::Lang("en"), "err.forbidden") + "\n", false},
      {"missing", Fail(found(Result<int>(Fail(store::ErrNotFound))).error()), 404, "", "",
       "404 page not found\n", false},
      {"internal", Fail(found(Result<int>(Fail(Error("disk I/O error")))).error()), 500, "", "",
       "disk I/O error\n", true},
  };
  for (const auto& c : kCases) {
    // A new server for each case, so that the count of log lines starts at zero.
    FormServer fs;
    auto r = http::Request::Make("POST", "/ann/garden/-/settings");
    http::Recorder w;
    answerForm(fs.srv, w, r, "/back", c.done);
    EXPECT_EQ(w.Code(), c.status) << c.name;
    EXPECT_EQ(w.SentHeaders().Get("Location"), c.location) << c.name;
    std::string cookies;
    for (const auto& line : w.SentHeaders().Values("Set-Cookie")) cookies += line + "\n";
    if (c.cookie.empty()) {
      EXPECT_EQ(cookies, "") << c.name;
    } else {
      EXPECT_THAT(cookies, HasSubstr(c.cookie)) << c.name;
    }
    // An empty body in the table means that the case makes no claim about it, as for the
    // redirects.
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body) << c.name;
    }
    EXPECT_EQ(fs.logged.lines.size(), c.logged ? 1u : 0u) << c.name;
  }
}

// A real failure of the database (a statement on a table that is not there), as the store
// reports it.
Error databaseFailure() {
  // The directory is declared before the store and so outlives it; the store is also closed before
  // the directory is removed. The checks are EXPECTs because an ASSERT cannot be used in a
  // function that returns a value.
  wendrix::testing::TempDir dir;
  auto st = store::Store::Open(dir.Sub("wendrix.db"), std::string(32, 'k'));
  EXPECT_TRUE(st) << st.error().Text();
  auto ran = (*st)->Exec(base::Context::Background(), "UPDATE nowhere SET x = 1");
  EXPECT_FALSE(ran);
  (void)(*st)->Close();
  // Should the statement succeed after all, a plain error is returned. dbFailed does not accept
  // one, so the test that asked stops at its first ASSERT.
  return ran ? Error("no failure") : ran.error();
}

// A locked, read-only or broken database is never the caller's fault, whatever status the
// operation that met it gave its own refusals; whoever asked reads that the server failed, the
// log reads the database's message.
TEST(DatabaseFailure, IsTheServersAndItsMessageStaysInTheLog) {
  const Error db = databaseFailure();
  ASSERT_TRUE(dbFailed(db)) << db.Text();
  EXPECT_THAT(db.Text(), HasSubstr("no such table"));
  const std::string hidden = "no such table";

  struct Case {
    std::string name;
    Error err;
    int want;
  };
  // A 400 or 409 given by an operation is overruled through any wrapping, because it would blame
  // the caller. A 503 already says that the server failed and is kept.
  const Case kCases[] = {
      {"as it came", db, 500},
      {"given 400 by an operation", opError(400, db), 500},
      {"given 409, wrapped", Wrap("save", opError(409, Wrap("insert", db))), 500},
      {"inputError", inputError(db), 500},
      {"notFound", notFound(db), 500},
      {"an operation's own 503 stays", opError(503, db), 503},
  };
  auto nl = http::Request::Make("GET", "/", {{"Cookie", "wendrix_lang=nl"}});
  for (const auto& c : kCases) {
    EXPECT_EQ(statusOf(c.err), c.want) << c.name;
    // The person reads the same general sentence in every case, also where the status stayed 503.
    EXPECT_EQ(trErr(nl, c.err), tr(nl, "err.internal")) << c.name;
  }
  EXPECT_FALSE(dbFailed(Error("disk I/O error"))) << "a plain error is no database's";
  // A text chosen for a person stays that text.
  EXPECT_EQ(trErr(nl, opError(500, shownAs(db, Error::Localised("err.rights")))),
            tr(nl, "err.rights"));

  // A form goes back with the one-shot error, whichever adapter answers it.
  {
    FormServer fs;
    bool ok = true;
    // The same error reaches the form as in the table, with a 400 around it. Unlike a plain 500,
    // which uiOK answers as text, a database failure goes back to the form with a general message
    // in the cookie.
    auto w = fs.answer(Fail(opError(400, db)), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(w->Code(), 303);
    EXPECT_EQ(w->SentHeaders().Get("Location"), "/ann/garden/-/branches?tab=all");
    std::string cookies;
    for (const auto& line : w->SentHeaders().Values("Set-Cookie")) cookies += line + "\n";
    EXPECT_THAT(cookies, HasSubstr("wendrix_error=the+server+could+not+do+this"));
    EXPECT_THAT(cookies, ::testing::Not(HasSubstr("table")));
    ASSERT_EQ(fs.logged.lines.size(), 1u);
    EXPECT_THAT(fs.logged.lines[0], HasSubstr("level=ERROR"));
    EXPECT_THAT(fs.logged.lines[0], HasSubstr(hidden));
  }
  {
    FormServer fs;
    auto r = http::Request::Make("POST", "/ann/garden/-/settings");
    http::Recorder w;
    // answerForm must behave as uiOK does here: back to the form, general text in the cookie, and
    // the database's message in one log line.
    answerForm(fs.srv, w, r, "/back", Result<Redirect>(Fail(opError(400, db))));
    EXPECT_EQ(w.Code(), 303);
    EXPECT_EQ(w.SentHeaders().Get("Location"), "/back");
    std::string cookies;
    for (const auto& line : w.SentHeaders().Values("Set-Cookie")) cookies += line + "\n";
    EXPECT_THAT(cookies, HasSubstr("wendrix_error=the+server+could+not+do+this"));
    EXPECT_THAT(cookies, ::testing::Not(HasSubstr("table")));
    ASSERT_EQ(fs.logged.lines.size(), 1u);
    EXPECT_THAT(fs.logged.lines[0], HasSubstr(hidden));
    // The one line counted next is still that of the database failure above; this refusal must add
    // none.
    EXPECT_EQ(formError(fs.srv, r, Error::Localised("err.json")), tr(r, "err.json"));
    EXPECT_EQ(fs.logged.lines.size(), 1u) << "a refusal of input is no failure of the server";
  }
  // An API call answers 500 with that text; the status page as well.
  {
    FormServer fs;
    auto r = http::Request::Make("POST", "/api/v1/groups");
    http::Recorder w;
    // The 400 around the error is replaced by 500 here as well, and the JSON message holds only
    // the general sentence.
    writeAPIErr(fs.srv, w, r, opError(400, db));
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.Body(),
              "{\"message\":\"the server could not do this; the failure has been "
              "logged\"}\n");
    http::Recorder page;
    answerStatus(fs.srv, page, r, opError(400, db));
    EXPECT_EQ(page.Code(), 500);
    EXPECT_EQ(page.Body(), "the server could not do this; the failure has been logged\n");
    // One line from each of the two answers, both with the database's own message that the bodies
    // leave out.
    ASSERT_EQ(fs.logged.lines.size(), 2u);
    for (const std::string& line : fs.logged.lines) EXPECT_THAT(line, HasSubstr(hidden));
  }
}

TEST(AnswerPage, AFailureIsTheStatusPage) {
  FormServer fs;
  auto r = http::Request::Make("GET", "/ann/garden");
  http::Recorder w;
  // An error takes the place of the page: its own status, and its sentence as the whole body.
  answerPage(fs.srv, w, r, "repo", Fail(opError(403, Error::Localised("err.forbidden"))));
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Body(), i18n::T(i18n::Lang("en"), "err.forbidden") + "\n");
}

}  // namespace
}  // namespace wendrix::server
