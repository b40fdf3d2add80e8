// The SVG check: a forbidden-word scan over the text, then a strict XML parse (expat) that
// admits only known drawing elements and attributes and no reference to anything outside the
// file: links point at fragments ("#id"), images are inline raster data, style sheets import
// nothing, no processing instruction appears, the document type has no internal subset and
// names no DTD but the SVG ones, and no entity is declared or left unresolved. Elements of a
// foreign namespace (a drawing program's bookkeeping) are inert to a browser: their own
// attributes are not held against the SVG lists, though no event handler, script address or
// outside reference passes there either. A refusal names what was refused.

#include <expat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "logo/logo.h"

namespace wendrix::logo {

namespace {

constexpr char kNSSep = '\x01';
constexpr std::string_view kSVGNS = "http://www.w3.org/2000/svg";
constexpr std::string_view kXLinkNS = "http://www.w3.org/1999/xlink";
constexpr std::string_view kXMLNS = "http://www.w3.org/XML/1998/namespace";

// Namespaces whose elements or attributes a browser or another SVG reader acts on: pages and
// their scripts, formulas with links, transformations, inclusion of other files, bindings and
// event listeners. Nothing of these is inert; every other namespace is.
constexpr std::string_view kLiveNS[] = {
    kSVGNS,
    kXLinkNS,
    kXMLNS,
    "http://www.w3.org/1999/xhtml",
    "http://www.w3.org/1998/Math/MathML",
    "http://www.w3.org/1999/XSL/Transform",
    "http://www.w3.org/2001/XInclude",
    "http://www.w3.org/2001/xml-events",
    "http://www.mozilla.org/xbl",
    "http://www.mozilla.org/keymaster/gatekeeper/there.is.only.xul",
    "http://www.w3.org/2000/xmlns/",
};

// The document type definitions of SVG itself (1.0, 1.1 and its profiles), which a document
// type may name: W3C's own addresses, which no reader needs to fetch to draw the file.
constexpr std::string_view kSVGDTDPrefixes[] = {
    "http://www.w3.org/Graphics/SVG/",
    "https://www.w3.org/Graphics/SVG/",
    "http://www.w3.org/TR/",
    "https://www.w3.org/TR/",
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

// An expat name "namespace\x01local\x01prefix" (or "namespace\x01local", or "local").
struct QName {
  std::string_view ns, local, prefix;
  // The name as the file writes it: "h:script", "rect".
  std::string shown() const {
    return prefix.empty() ? std::string(local) : std::string(prefix) + ":" + std::string(local);
  }
};
QName splitName(std::string_view name) {
  QName q;
  auto sep = name.find(kNSSep);
  if (sep == std::string_view::npos) {
    q.local = name;
    return q;
  }
  q.ns = name.substr(0, sep);
  q.local = name.substr(sep + 1);
  if (auto second = q.local.find(kNSSep); second != std::string_view::npos) {
    q.prefix = q.local.substr(second + 1);
    q.local = q.local.substr(0, second);
  }
  return q;
}

bool inert(std::string_view ns) { return !ns.empty() && !inList(kLiveNS, ns); }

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
// apart from one that breaks the rules. The first refusal is the reason given.
struct Vet {
  bool saw_svg = false;
  std::string refused;  // What broke the rules first, as the file writes it; empty: nothing.
  int style_depth = 0;  // Inside a style element.
  std::string style_text;

  void refuse(std::string what) {
    if (refused.empty()) refused = what.empty() ? "?" : std::move(what);
  }

  // An attribute of an SVG element, or one in a namespace of its own on any element.
  bool attributeOK(std::string_view element, const QName& a, std::string_view value) {
    std::string l = base::ToLower(a.local);
    if (l.rfind("on", 0) == 0) return false;  // Event handlers, whatever their namespace.
    if (!valueSafe(value)) return false;
    if (l == "href" && (a.ns.empty() || a.ns == kXLinkNS)) return hrefSafe(element, value);
    if (a.ns.empty()) {
      if (l == "attributename") return base::ToLower(value).find("href") == std::string::npos;
      return inList(kAttributes, l) || l.rfind("data-", 0) == 0 || l.rfind("aria-", 0) == 0;
    }
    if (a.ns == kXLinkNS) return l == "title" || l == "type" || l == "role" || l == "show";
    if (a.ns == kXMLNS) return l == "space" || l == "lang";
    return inert(a.ns);
  }

  // An attribute without a namespace on an element of a foreign namespace: no SVG attribute,
  // so not held against the SVG list, but neither an event handler nor an outside reference.
  static bool foreignAttributeOK(const QName& a, std::string_view value) {
    return base::ToLower(a.local).rfind("on", 0) != 0 && valueSafe(value);
  }

  void start(const XML_Char* name, const XML_Char** attrs) {
    QName e = splitName(name);
    std::string l = base::ToLower(e.local);
    if (l == "svg") saw_svg = true;
    const bool svg_element = e.ns.empty() || e.ns == kSVGNS;
    const bool foreign = inert(e.ns);
    if (svg_element ? !inList(kElements, l) : !foreign) return refuse("<" + e.shown() + ">");
    for (int i = 0; attrs[i] != nullptr; i += 2) {
      QName a = splitName(attrs[i]);
      const bool ok = foreign && a.ns.empty() ? foreignAttributeOK(a, attrs[i + 1])
                                              : attributeOK(l, a, attrs[i + 1]);
      if (!ok) refuse("<" + e.shown() + " " + a.shown() + ">");
    }
    if (svg_element && l == "style") ++style_depth;
  }

  void end(const XML_Char* name) {
    QName e = splitName(name);
    if ((e.ns.empty() || e.ns == kSVGNS) && base::ToLower(e.local) == "style" && style_depth > 0) {
      if (--style_depth == 0) {
        if (!valueSafe(style_text)) refuse("<" + e.shown() + ">");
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
void onPI(void* ud, const XML_Char* target, const XML_Char*) {
  static_cast<Vet*>(ud)->refuse(std::string("<?") + target + "?>");
}
// A document type may name the SVG DTD, which no reader fetches to draw the file; any other
// DTD makes a validating reader fetch it, and an internal subset declares entities, default
// attributes and the like, which a drawing never needs.
void onDoctype(void* ud, const XML_Char* name, const XML_Char* system_id, const XML_Char*,
               int has_internal_subset) {
  auto* v = static_cast<Vet*>(ud);
  const std::string head = std::string("<!DOCTYPE ") + name;
  if (has_internal_subset) return v->refuse(head + " [");
  if (system_id == nullptr) return;
  const std::string_view id = system_id;
  for (std::string_view prefix : kSVGDTDPrefixes) {
    if (id.starts_with(prefix) && id.ends_with(".dtd")) return;
  }
  v->refuse(head + " \"" + base::CutRunes(id, 80) + "\">");
}
// Entities, internal or naming another file, are how other readers of the file are made to
// fetch, expand or inject text: a drawing needs none.
void onEntity(void* ud, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
              const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Vet*>(ud)->refuse(std::string("<!ENTITY ") + name + ">");
}
// A reference to an entity nobody declared, which expat lets pass when the document type
// names an outside DTD that might declare it.
void onSkippedEntity(void* ud, const XML_Char* name, int) {
  static_cast<Vet*>(ud)->refuse(std::string("&") + name + ";");
}

Error refusal(std::string_view reason) {
  return Error::Localised("err.logoSVG", {base::Arg(std::string(reason))});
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
    if (lower.find(word) != std::string::npos) return Fail(refusal(word));
  }
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(
      XML_ParserCreateNS(nullptr, kNSSep));
  if (!parser) return Fail(refusal("XML"));
  Vet vet;
  XML_SetReturnNSTriplet(parser.get(), 1);
  XML_SetUserData(parser.get(), &vet);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetProcessingInstructionHandler(parser.get(), onPI);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetEntityDeclHandler(parser.get(), onEntity);
  XML_SetSkippedEntityHandler(parser.get(), onSkippedEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status st = XML_Parse(parser.get(), data.data(), static_cast<int>(data.size()), XML_TRUE);
  if (st != XML_STATUS_OK) {
    return Fail(refusal(
        base::Sprintf("line %d: %s", static_cast<long long>(XML_GetCurrentLineNumber(parser.get())),
                      std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))))));
  }
  if (!vet.saw_svg) return Fail(Error::Localised("err.logoType"));
  if (!vet.refused.empty()) return Fail(refusal(base::CutRunes(vet.refused, 120)));
  return {};
}

}  // namespace wendrix::logo
