// The SVG check: a forbidden-word scan over the text, then a strict XML parse (expat) that
// admits only known drawing elements and attributes and no reference to anything outside the
// file: links point at fragments ("#id"), images are inline raster data, style sheets import
// nothing, no processing instruction appears, the document type names no outside DTD and no
// entity is declared.

#include <expat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/strings.h"
#include "logo/logo.h"

namespace wendrix::logo {

namespace {

constexpr char kNSSep = '\x01';
constexpr std::string_view kSVGNS = "http://www.w3.org/2000/svg";
constexpr std::string_view kXLinkNS = "http://www.w3.org/1999/xlink";
constexpr std::string_view kXMLNS = "http://www.w3.org/XML/1998/namespace";

// Namespaces of drawing programs' bookkeeping; no browser gives their elements a meaning.
constexpr std::string_view kInertNS[] = {
    "http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd",
    "http://www.inkscape.org/namespaces/inkscape",
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
    "http://purl.org/dc/elements/1.1/",
    "http://creativecommons.org/ns#",
    "http://web.resource.org/cc/",
    "http://ns.adobe.com/AdobeIllustrator/10.0/",
    "http://ns.adobe.com/SaveForWeb/1.0/",
};

// Lower-case names; the check lower-cases what it reads.
constexpr std::string_view kElements[] = {"svg",
                                          "g",
                                          "defs",
                                          "symbol",
                                          "use",
                                          "title",
                                          "desc",
                                          "metadata",
                                          "path",
                                          "rect",
                                          "circle",
                                          "ellipse",
                                          "line",
                                          "polyline",
                                          "polygon",
                                          "text",
                                          "tspan",
                                          "textpath",
                                          "lineargradient",
                                          "radialgradient",
                                          "stop",
                                          "pattern",
                                          "clippath",
                                          "mask",
                                          "marker",
                                          "image",
                                          "style",
                                          "switch",
                                          "filter",
                                          "feblend",
                                          "fecolormatrix",
                                          "fecomponenttransfer",
                                          "fecomposite",
                                          "feconvolvematrix",
                                          "fediffuselighting",
                                          "fedisplacementmap",
                                          "fedistantlight",
                                          "fedropshadow",
                                          "feflood",
                                          "fefunca",
                                          "fefuncb",
                                          "fefuncg",
                                          "fefuncr",
                                          "fegaussianblur",
                                          "feimage",
                                          "femerge",
                                          "femergenode",
                                          "femorphology",
                                          "feoffset",
                                          "fepointlight",
                                          "fespecularlighting",
                                          "fespotlight",
                                          "fetile",
                                          "feturbulence",
                                          "animate",
                                          "animatetransform",
                                          "animatemotion",
                                          "mpath",
                                          "view",
                                          "font",
                                          "glyph",
                                          "missing-glyph",
                                          "font-face",
                                          "hkern"};

constexpr std::string_view kAttributes[] = {
    // Core and structure.
    "id", "class", "style", "lang", "version", "baseprofile", "viewbox", "preserveaspectratio",
    "width", "height", "x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r", "rx", "ry", "fx", "fy",
    "fr", "d", "points", "pathlength", "transform", "href", "type", "media", "title",
    "requiredfeatures", "requiredextensions", "systemlanguage", "focusable", "role",
    "enable-background", "zoomandpan", "contentscripttype", "contentstyletype", "space",
    // Paint servers, clipping, masking, markers.
    "gradientunits", "gradienttransform", "spreadmethod", "offset", "stop-color", "stop-opacity",
    "patternunits", "patterncontentunits", "patterntransform", "clippathunits", "maskunits",
    "maskcontentunits", "markerunits", "markerwidth", "markerheight", "refx", "refy", "orient",
    // Presentation.
    "fill", "fill-opacity", "fill-rule", "stroke", "stroke-width", "stroke-opacity",
    "stroke-linecap", "stroke-linejoin", "stroke-miterlimit", "stroke-dasharray",
    "stroke-dashoffset", "opacity", "color", "display", "visibility", "overflow", "clip-path",
    "clip-rule", "clip", "mask", "filter", "marker-start", "marker-mid", "marker-end", "marker",
    "color-interpolation", "color-interpolation-filters", "color-rendering", "color-profile",
    "shape-rendering", "text-rendering", "image-rendering", "vector-effect", "paint-order",
    "mix-blend-mode", "isolation", "flood-color", "flood-opacity", "lighting-color",
    "transform-origin", "transform-box",
    // Text.
    "font-family", "font-size", "font-size-adjust", "font-weight", "font-style", "font-variant",
    "font-stretch", "text-anchor", "dominant-baseline", "alignment-baseline", "baseline-shift",
    "letter-spacing", "word-spacing", "text-decoration", "writing-mode", "direction",
    "unicode-bidi", "dx", "dy", "rotate", "textlength", "lengthadjust", "startoffset", "method",
    "spacing", "side", "kerning", "glyph-orientation-vertical", "glyph-orientation-horizontal",
    "unicode", "glyph-name", "horiz-adv-x", "units-per-em", "ascent", "descent", "u1", "u2", "g1",
    "g2", "k",
    // Filters.
    "filterunits", "primitiveunits", "filterres", "in", "in2", "result", "stddeviation", "mode",
    "values", "operator", "k1", "k2", "k3", "k4", "scale", "xchannelselector", "ychannelselector",
    "radius", "order", "kernelmatrix", "divisor", "bias", "targetx", "targety", "edgemode",
    "kernelunitlength", "preservealpha", "surfacescale", "diffuseconstant", "specularconstant",
    "specularexponent", "azimuth", "elevation", "z", "pointsatx", "pointsaty", "pointsatz",
    "limitingconeangle", "tablevalues", "slope", "intercept", "amplitude", "exponent",
    "basefrequency", "numoctaves", "seed", "stitchtiles",
    // Animation (attributeName is checked on its own).
    "attributename", "attributetype", "begin", "dur", "end", "repeatcount", "repeatdur", "calcmode",
    "keytimes", "keysplines", "from", "to", "by", "additive", "accumulate", "path", "keypoints",
    "restart", "min", "max"};

template <std::size_t N>
bool inList(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Splits an expat name "namespace\x01local" (or "local").
std::pair<std::string_view, std::string_view> splitName(std::string_view name) {
  auto sep = name.find(kNSSep);
  if (sep == std::string_view::npos) return {{}, name};
  return {name.substr(0, sep), name.substr(sep + 1)};
}

// CSS and attribute values may only point inside the file: every url( must name a fragment,
// and nothing may import, bind behaviour or hide a word behind an escape.
bool valueSafe(std::string_view raw) {
  std::string v = base::ToLower(raw);
  for (std::string_view bad :
       {"\\", "@import", "expression(", "behavior", "-moz-binding", "javascript:", "vbscript:"}) {
    if (v.find(bad) != std::string::npos) return false;
  }
  for (std::size_t at = v.find("url("); at != std::string::npos; at = v.find("url(", at + 4)) {
    std::size_t i = at + 4;
    while (i < v.size() && (base::IsSpace(v[i]) || v[i] == '"' || v[i] == '\'')) ++i;
    if (i >= v.size() || v[i] != '#') return false;
  }
  return true;
}

bool hrefSafe(std::string_view element, std::string_view raw) {
  std::string v = base::ToLower(base::TrimView(raw));
  if (!v.empty() && v[0] == '#') return true;
  if (element == "image" || element == "feimage") {
    for (std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,",
                                    "data:image/gif;base64,", "data:image/webp;base64,"}) {
      if (v.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

// The parse goes on after a refusal, so a file that is no SVG at all (or no XML) is told
// apart from one that breaks the rules.
struct Vet {
  bool saw_svg = false;
  bool refused = false;  // Something outside the allow-list.
  int style_depth = 0;   // Inside a style element.
  std::string style_text;

  void refuse() { refused = true; }

  bool attributeOK(std::string_view element, std::string_view name, std::string_view value) {
    auto [ns, local] = splitName(name);
    std::string l = base::ToLower(local);
    if (l.rfind("on", 0) == 0) return false;  // Event handlers, whatever their namespace.
    if (!valueSafe(value)) return false;
    if (l == "href" && (ns.empty() || ns == kXLinkNS)) return hrefSafe(element, value);
    if (ns.empty()) {
      if (l == "attributename") return base::ToLower(value).find("href") == std::string::npos;
      return inList(kAttributes, l) || l.rfind("data-", 0) == 0 || l.rfind("aria-", 0) == 0;
    }
    if (ns == kXLinkNS) return l == "title" || l == "type" || l == "role" || l == "show";
    if (ns == kXMLNS) return l == "space" || l == "lang";
    return inList(kInertNS, ns);
  }

  void start(const XML_Char* name, const XML_Char** attrs) {
    auto [ns, local] = splitName(name);
    std::string l = base::ToLower(local);
    if (l == "svg") saw_svg = true;
    bool svg_element = ns.empty() || ns == kSVGNS;
    if (svg_element ? !inList(kElements, l) : !inList(kInertNS, ns)) return refuse();
    for (int i = 0; attrs[i] != nullptr; i += 2) {
      if (!attributeOK(l, attrs[i], attrs[i + 1])) refuse();
    }
    if (svg_element && l == "style") ++style_depth;
  }

  void end(const XML_Char* name) {
    auto [ns, local] = splitName(name);
    if ((ns.empty() || ns == kSVGNS) && base::ToLower(local) == "style" && style_depth > 0) {
      if (--style_depth == 0) {
        if (!valueSafe(style_text)) refuse();
        style_text.clear();
      }
    }
  }
};

void onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
  static_cast<Vet*>(ud)->start(name, attrs);
}
void onEnd(void* ud, const XML_Char* name) { static_cast<Vet*>(ud)->end(name); }
void onText(void* ud, const XML_Char* s, int len) {
  auto* v = static_cast<Vet*>(ud);
  if (v->style_depth > 0) v->style_text.append(s, static_cast<std::size_t>(len));
}
// <?xml-stylesheet?> and its kind load other files.
void onPI(void* ud, const XML_Char*, const XML_Char*) { static_cast<Vet*>(ud)->refuse(); }
// A document type that names an outside DTD makes a validating reader fetch it.
void onDoctype(void* ud, const XML_Char*, const XML_Char* system_id, const XML_Char* public_id,
               int) {
  if (system_id != nullptr || public_id != nullptr) static_cast<Vet*>(ud)->refuse();
}
// Entities, internal or naming another file, are how other readers of the file are made to
// fetch, expand or inject text: a drawing needs none.
void onEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
              const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Vet*>(ud)->refuse();
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

bool looksSVG(std::string_view data) {
  std::string head = base::ToLower(base::TrimView(data.substr(0, 4096)));
  for (std::string_view p : {"<svg", "<?xml", "<!doctype"}) {
    if (head.rfind(p, 0) == 0) return true;
  }
  return false;
}

Status vetSVG(std::string_view data) {
  std::string lower = base::ToLower(data);
  if (lower.find("<svg") == std::string::npos) return Fail(Error::Localised("err.logoType"));
  for (std::string_view word : {"<script", "foreignobject", "onload", "onerror",
                                "javascript:", "<iframe", "<object", "<embed"}) {
    if (lower.find(word) != std::string::npos) return Fail(Error::Localised("err.logoSVG"));
  }
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(
      XML_ParserCreateNS(nullptr, kNSSep));
  if (!parser) return Fail(Error::Localised("err.logoSVG"));
  Vet vet;
  XML_SetUserData(parser.get(), &vet);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetProcessingInstructionHandler(parser.get(), onPI);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetEntityDeclHandler(parser.get(), onEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status st = XML_Parse(parser.get(), data.data(), static_cast<int>(data.size()), XML_TRUE);
  if (st != XML_STATUS_OK) return Fail(Error::Localised("err.logoSVG"));
  if (!vet.saw_svg) return Fail(Error::Localised("err.logoType"));
  if (vet.refused) return Fail(Error::Localised("err.logoSVG"));
  return {};
}

}  // namespace wendrix::logo
