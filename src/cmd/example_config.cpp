/*
 * Supplies the sample configuration as one block of YAML with Dutch explanations, ready to be
 * saved as a config file. The text is fixed: it is not filled in from the machine, the defaults or
 * a loaded configuration, so a setting that changes elsewhere has to be changed here by hand. Main
 * fetches it for the "example-config" word and writes it to standard output unchanged, without
 * opening a state folder or reading a configuration. Live keys show one working layout with oauth
 * sign-in, and alternatives stand beside them as commented lines.
 */
#include "cmd/cmd.h"

namespace wendrix::cmd {

// Builds the string on the first call and hands out the same object on later ones; C++ makes that
// first initialisation safe even when threads call at once. The caller gets a const reference, so
// it can print the text by its byte size but cannot alter it.
const std::string& ExampleConfig() {
  // A raw literal: every byte up to the closing parenthesis and quote reaches the output,
  // indentation included, so reindenting it as code would change the YAML. The text starts right
  // after the opening parenthesis to avoid a blank first line, and the break before the closing
  // one ends the output with a line feed. A closing parenthesis directly followed by a double
  // quote inside the text would end the literal early. Optional keys are commented at their
  // section's depth: taking "# " from "  # mode: entra" leaves "  mode: entra", a key of auth,
  // which then has to replace the oauth mode above it.
  static const std::string text =
      R"(# Wendrix-configuratie voor de kleine servermachine; kopieer naar /etc/wendrix/config.yml.
# Wendrix spreekt zelf gewoon HTTP: de ingress termineert TLS en stuurt de publieke SSH-poort
# door (zie de ontwerpnotitie over de ingress).

base_url: https://git.morvantil.nl
listen: 0.0.0.0:8080

# Hier staan de database, de sleutel en het gekozen opslagpad. Dit is niet de dataschijf.
state_path: /var/lib/wendrix

# storage_path blijft leeg: de installatiebeheerder kiest de dataschijf bij de eerste
# aanmelding. Er is geen standaardpad.
storage_path: ""

# De map van de leescache voor git-resultaten; leeg: geen leescache. Wat de beheerder in de
# webinterface instelt, gaat voor. cache_max_mb is de grootte in MiB; 0: de standaardgrootte
# van de cache.
cache_path: ""
cache_max_mb: 0

# Alleen deze adressen mogen de doorgestuurde-adresheaders X-Forwarded-For en X-Real-IP
# zetten. Zet hier het adres van de ingress zoals deze machine het ziet.
trusted_proxies:
  - 10.0.0.2
# behind_proxy doet niets meer en true wordt geweigerd; gebruik trusted_proxies.
# behind_proxy: false

auth:
  mode: oauth
  base_url: https://account.morvantil.nl
  # Het domein van de site is de client-id; registreer het callbackpad /auth/callback bij de
  # accountserver.
  client_id: git.morvantil.nl
  # Laat het geheim hier leeg: zet WENDRIX_AUTH_CLIENT_SECRET of gebruik het geheimbestand.
  client_secret: ""
  client_secret_file: /etc/wendrix/client_secret
  redirect_path: /auth/callback
  user_agent: WendrixAccountClient/0.1
  # Of Microsoft Entra ID (OpenID Connect, één tenant):
  # mode: entra
  # tenant_id: 00000000-0000-0000-0000-000000000000
  # client_id: 11111111-1111-1111-1111-111111111111
  # client_secret: ""
  # client_secret_file: /etc/wendrix/client_secret
  # issuer blijft leeg, tenzij je een andere cloud of een testissuer nodig hebt.
  # issuer: ""
  # Of de ontwikkelmodus: elke bezoeker is zonder wachtwoord aangemeld als deze gebruiker
  # (dev_auth_id is zijn id bij de aanbieder). Alleen met listen op een loopback-adres.
  # mode: dev
  # dev_user: rix
  # dev_auth_id: 1

git:
  binary: git
  default_branch: master
  # Het programma dat de pre-receive-hook van elke repository draait; leeg: dit programma.
  # hook_binary: /usr/local/bin/wendrix
  # Kale repository's krijgen periodiek onderhoud (git maintenance of een automatische
  # garbage collection), standaard elke 24 uur; "off" zet het uit. Er wordt nooit meteen
  # gesnoeid, en er loopt één repository tegelijk, onder git's eigen vergrendeling.
  # maintenance_interval: 24h
  # Adressen van commits en tags die de server maakt (gebruikersnaam@domein), en de tagger
  # van releasetags zonder gebruiker:
  # commit_email_domain: users.noreply.wendrix.local
  # noreply_email: noreply@wendrix.local
  # Zoveel git-processen (clones, fetches en pushes over HTTP en SSH samen) draait één
  # aangemelde gebruiker tegelijk; wat meer komt, wacht op zijn beurt.
  # max_backends_per_user: 4

ssh:
  enabled: true
  # Hier neemt Wendrix git over SSH aan; de SSH-dienst van het systeem blijft vrij.
  listen: 0.0.0.0:2222
  # De volgende twee ziet de gebruiker in clone-URL's; de ingress stuurt poort 22 hierheen.
  public_host: git.morvantil.nl
  public_port: 22
  # Zoveel SSH-verbindingen bedient Wendrix tegelijk voor één aangemelde gebruiker; verdere
  # verbindingen van die gebruiker wachten op hun beurt.
  max_connections_per_user: 16
  # Een aangemelde verbinding die zoveel seconden geen opdracht uitvoert (zonder sessie, of met
  # sessies die nooit een opdracht sturen), wordt gesloten.
  idle_timeout_seconds: 30

runner:
  name: Tovel

ci:
  enabled: true
  docker_binary: docker
  concurrency: 1
  # Het docker-netwerk van jobs zonder services. Staat base_url op een loopback-adres (zoals
  # bij ontwikkelen op deze machine), dan bereiken jobs de server via het adres van de
  # docker-bridge (bijvoorbeeld http://172.17.0.1:8080, als CI_API_URL en voor git) en
  # luistert Wendrix daar ook.
  network: bridge
  timeout_seconds: 1800
  # Zo lang wacht een aangevraagde zelfupdate op lopende pijplijnen, in minuten; 0: 30.
  update_max_wait_minutes: 30
  # Jobs mogen image-aliassen gebruiken. Ingebouwd zijn wendrix/base, wendrix/node,
  # wendrix/python, wendrix/go, wendrix/rust, wendrix/java en wendrix/dotnet. Een eigen alias
  # wijst naar een Dockerfile of naar een kant-en-klaar image:
  # presets:
  #   team/tools:
  #     image: alpine:3.20
  #   team/build:
  #     dockerfile: /etc/wendrix/images/build/Dockerfile
  #   wendrix/node:
  #     from: node:22-bookworm

# Waar de webhookpresets heen sturen: de bot-API van de chatdienst en de openbare
# meldingsdienst. Zet hier een eigen server van dezelfde dienst neer als je die hebt.
webhooks:
  telegram_api: https://api.telegram.org
  ntfy_url: https://ntfy.sh

# Eerlijk delen: de HTTP-verbindingen, de plaatsen voor SSH-aanmeldingen en de git-processen
# worden per client verdeeld, zodat niemand ze allemaal bezet. Adressen uit één netwerk tellen
# samen als één client (IPv4 per /24, IPv6 per /64); een proxy uit trusted_proxies telt niet
# als één client. Een kleiner getal maakt de groepen groter; 32 en 128 delen per adres.
fair_share:
  ipv4_prefix: 24
  ipv6_prefix: 64
)";
  // The static lives until the program's exit, so the reference stays valid after the return and
  // no copy of the text is made.
  return text;
}

}  // namespace wendrix::cmd
