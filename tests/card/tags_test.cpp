// The preview tags of a card and the locked page, byte for byte.
#include "card/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrix::card {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The whole string is compared, so a moved tag, an extra blank between two tags or another way of
// quoting fails this test just as a wrong value does.
TEST(MetaHTML, SixteenTagsInOrder) {
  Meta m;
  m.Title = "ann/garden";
  // The line break comes out as a slash between blanks, so the attribute stays on one line.
  m.Description = "Seeds\nand soil";
  m.Facts = {"Go", "3 stars"};
  m.URL = "https://git.example.org/ann/garden?tab=x&y=1";
  // None of the five escaped characters occurs in this address, so the expected string can splice
  // m.Image in as it is. An ampersand would have to be written there in its escaped form, as it is
  // for m.URL.
  m.Image = "https://git.example.org/-/card.png?path=%2Fann%2Fgarden";
  m.OEmbed = "https://git.example.org/api/v1/oembed?url=x";
  m.Theme = "#1f6feb";
  // One text serves three tags: description, og:description and twitter:description. The
  // description comes first, and each fact follows behind a middle dot.
  const std::string blurb = "Seeds / and soil \u00b7 Go \u00b7 3 stars";
  EXPECT_EQ(
      metaHTML(m),
      "<meta name=\"theme-color\" content=\"#1f6feb\">"
      "<meta name=\"description\" content=\"" +
          blurb +
          "\">"
          "<meta property=\"og:site_name\" content=\"Wendrix\">"
          "<meta property=\"og:type\" content=\"website\">"
          "<meta property=\"og:title\" content=\"ann/garden\">"
          "<meta property=\"og:description\" content=\"" +
          blurb +
          "\">"
          "<meta property=\"og:url\" content=\"https://git.example.org/ann/garden?tab=x&amp;y=1\">"
          "<meta property=\"og:image\" content=\"" +
          m.Image +
          "\">"
          "<meta property=\"og:image:type\" content=\"image/png\">"
          "<meta property=\"og:image:width\" content=\"1200\">"
          "<meta property=\"og:image:height\" content=\"630\">"
          "<meta name=\"twitter:card\" content=\"summary_large_image\">"
          "<meta name=\"twitter:title\" content=\"ann/garden\">"
          "<meta name=\"twitter:description\" content=\"" +
          blurb +
          "\">"
          "<meta name=\"twitter:image\" content=\"" +
          m.Image +
          "\">"
          "<link rel=\"alternate\" type=\"application/json+oembed\" "
          "href=\"https://git.example.org/api/v1/oembed?url=x\" title=\"Wendrix\">");
}

TEST(MetaHTML, EscapesFiveCharactersOnly) {
  Meta m;
  m.Title = "say \"hi\" & 'bye' <b>/=+\u00e9";
  const std::string html = metaHTML(m);
  // Quotes become numeric references, the other three characters named ones. Each input character
  // is escaped once: the ampersand of &#34; must not itself turn into &amp;. Slash, equals, plus
  // and the accented letter pass unchanged.
  EXPECT_THAT(html, HasSubstr("<meta property=\"og:title\" content=\"say &#34;hi&#34; &amp; "
                              "&#39;bye&#39; &lt;b&gt;/=+\u00e9\">"));
  // The title also goes into twitter:title, so the whole output is searched for the raw tag, not
  // just og:title.
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
}

// The base address is the sole argument, so the page cannot tell which address was asked for.
TEST(LockedPage, Exact) {
  // Used four times: in the title element, og:title, twitter:title and the paragraph of the body.
  const std::string title = "Wendrix \u2013 inloggen vereist";
  const std::string blurb = "This page is not public.";
  const std::string image = "https://git.example.org/-/card.png?locked=1";
  // The base ends in a slash, yet the addresses built from it have a single slash after the host.
  EXPECT_EQ(lockedPage("https://git.example.org/"),
            "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
                "</title>"
                "<meta name=\"theme-color\" content=\"#142033\">"
                "<meta name=\"description\" content=\"" +
                blurb +
                "\">"
                "<meta property=\"og:site_name\" content=\"Wendrix\">"
                "<meta property=\"og:type\" content=\"website\">"
                "<meta property=\"og:title\" content=\"" +
                title +
                "\">"
                "<meta property=\"og:description\" content=\"" +
                blurb +
                "\">"
                "<meta property=\"og:url\" content=\"https://git.example.org/\">"
                "<meta property=\"og:image\" content=\"" +
                image +
                "\">"
                "<meta property=\"og:image:type\" content=\"image/png\">"
                "<meta property=\"og:image:width\" content=\"1200\">"
                "<meta property=\"og:image:height\" content=\"630\">"
                "<meta name=\"twitter:card\" content=\"summary_large_image\">"
                "<meta name=\"twitter:title\" content=\"" +
                title +
                "\">"
                "<meta name=\"twitter:description\" content=\"" +
                blurb +
                "\">"
                "<meta name=\"twitter:image\" content=\"" +
                image +
                "\">"
                "<link rel=\"alternate\" type=\"application/json+oembed\" "
                "href=\"https://git.example.org/api/v1/oembed?locked=1\" title=\"Wendrix\">"
                "<link rel=\"icon\" href=\"/assets/logo.svg\" type=\"image/svg+xml\"></head>"
                "<body><p>" +
                title + "</p></body></html>");
}

}  // namespace
}  // namespace wendrix::card
