// The shipped rows of the service catalogue. Each row holds only the service's public facts:
// its name, a category for the type picker, the program of its tool row, and the variables
// its own tools read the login from. No row carries a check command, token page, key modes
// or usage reader.
//
// Sources (each service's own documentation): the CLI or SDK "authentication" /
// "environment variables" pages of DigitalOcean doctl, Hetzner hcloud, flyctl, Supabase CLI,
// Wrangler, Netlify CLI, Vercel CLI, EAS CLI, Hugging Face Hub, AWS CLI ("Environment variables
// to configure the AWS CLI"), Google Cloud CLI, Stripe CLI, Anthropic and OpenAI API references
// ("Authentication"), Gemini API keys, Sentry CLI configuration, Datadog API and application
// keys, Twilio CLI, Terraform Cloud CLI configuration, Pulumi access tokens, npm access tokens,
// PyPI API tokens (twine), Heroku CLI, Railway CLI tokens, Netlify, Cloudflare API tokens,
// GitLab personal access tokens, Resend API keys, Slack tokens, and the "API keys" pages of
// the remaining services. Token prefixes: GitHub ("About authentication": ghp_, gho_, ghu_,
// ghs_, github_pat_), GitLab (glpat-), Hugging Face (hf_), npm (npm_), Resend (re_), Anthropic
// (sk-ant-), OpenRouter (sk-or-), OpenAI (sk-), AWS IAM (AKIA, ASIA), Google API keys (AIza),
// Slack (xox…), Stripe (sk_live_, sk_test_, rk_live_, rk_test_), SendGrid (SG.), Doppler (dp.),
// Linear (lin_api_), Notion (secret_, ntn_), PyPI (pypi-), Shopify (shpat_), Figma (figd_).

#include "OstrelData/ServiceKinds.h"

namespace ostrel::data {

namespace {

ServiceField secret(std::string env, std::string label)
{
    return ServiceField{std::move(env), std::move(label), FieldKind::Secret, false, {}, std::nullopt, std::nullopt};
}

ServiceField text(std::string env, std::string label, bool optional = false)
{
    return ServiceField{std::move(env), std::move(label), FieldKind::Text, optional, {}, std::nullopt, std::nullopt};
}

ServiceField url(std::string env, std::string label, bool optional = false)
{
    return ServiceField{std::move(env), std::move(label), FieldKind::Url, optional, {}, std::nullopt, std::nullopt};
}

ServiceKind row(std::string id, std::string name, std::string category, std::string cli, std::vector<ServiceField> fields)
{
    return ServiceKind{std::move(id), std::move(name), std::move(category), std::move(cli), std::move(fields),
                       "", std::nullopt, std::nullopt, std::nullopt};
}

// A service whose tools read one token variable.
ServiceKind tokenRow(std::string id, std::string name, std::string category, std::string cli, std::string env)
{
    const bool isKey = env.find("KEY") != std::string::npos;
    return row(std::move(id), std::move(name), std::move(category), std::move(cli),
               {secret(std::move(env), isKey ? "API key" : "Token")});
}

constexpr const char* Ai = "AI providers";
constexpr const char* Cloud = "Cloud and hosting";
constexpr const char* Data = "Databases and storage";
constexpr const char* Dev = "Developer tools";
constexpr const char* Watch = "Analytics and monitoring";
constexpr const char* Money = "Payments and commerce";
constexpr const char* Work = "Work and productivity";
constexpr const char* Mail = "Messaging and e-mail";
constexpr const char* Social = "Social and media";
constexpr const char* Registry = "Package registries";
constexpr const char* Other = "Other";

CatalogTable build()
{
    CatalogTable table;
    table.categoryOrder = {Ai, Cloud, Data, Dev, Watch, Money, Work, Mail, Social, Registry, Other};
    auto& s = table.services;
    // AI providers
    s.push_back(tokenRow("anthropic", "Anthropic", Ai, "ant", "ANTHROPIC_API_KEY"));
    s.push_back(tokenRow("anthropicusage", "Anthropic usage", Ai, "", "ANTHROPIC_ADMIN_KEY"));
    s.push_back(tokenRow("openai", "OpenAI", Ai, "", "OPENAI_API_KEY"));
    s.push_back(tokenRow("gemini", "Gemini", Ai, "gemini", "GEMINI_API_KEY"));
    s.push_back(tokenRow("mistral", "Mistral AI", Ai, "", "MISTRAL_API_KEY"));
    s.push_back(tokenRow("deepseek", "DeepSeek", Ai, "", "DEEPSEEK_API_KEY"));
    s.push_back(tokenRow("perplexity", "Perplexity", Ai, "", "PERPLEXITY_API_KEY"));
    s.push_back(tokenRow("openrouter", "OpenRouter", Ai, "", "OPENROUTER_API_KEY"));
    s.push_back(tokenRow("together", "Together AI", Ai, "together", "TOGETHER_API_KEY"));
    s.push_back(tokenRow("replicate", "Replicate", Ai, "", "REPLICATE_API_TOKEN"));
    s.push_back(tokenRow("huggingface", "Hugging Face", Ai, "hf", "HF_TOKEN"));
    s.push_back(tokenRow("elevenlabs", "ElevenLabs", Ai, "", "ELEVENLABS_API_KEY"));
    s.push_back(row("azureopenai", "Azure OpenAI", Ai, "az",
                    {secret("AZURE_OPENAI_API_KEY", "API key"), url("AZURE_OPENAI_ENDPOINT", "Endpoint")}));
    s.push_back(tokenRow("modal", "Modal", Ai, "modal", "MODAL_TOKEN_SECRET"));
    s.push_back(tokenRow("qdrant", "Qdrant", Data, "", "QDRANT_API_KEY"));
    s.push_back(tokenRow("pinecone", "Pinecone", Data, "pc", "PINECONE_API_KEY"));
    // Cloud and hosting
    s.push_back(row("aws", "Amazon Web Services", Cloud, "aws",
                    {text("AWS_ACCESS_KEY_ID", "Access key ID"), secret("AWS_SECRET_ACCESS_KEY", "Secret access key"),
                     text("AWS_DEFAULT_REGION", "Region", true)}));
    s.push_back(row("gcloud", "Google Cloud", Cloud, "gcloud",
                    {ServiceField{"GOOGLE_APPLICATION_CREDENTIALS_JSON", "Service account key", FieldKind::Secret, false, {},
                                  std::nullopt, std::string("json")}}));
    s.push_back(row("azure", "Microsoft Azure", Cloud, "az",
                    {text("AZURE_CLIENT_ID", "Client ID"), secret("AZURE_CLIENT_SECRET", "Client secret"),
                     text("AZURE_TENANT_ID", "Tenant ID")}));
    s.push_back(tokenRow("digitalocean", "DigitalOcean", Cloud, "doctl", "DIGITALOCEAN_ACCESS_TOKEN"));
    s.push_back(tokenRow("hetzner", "Hetzner Cloud", Cloud, "hcloud", "HCLOUD_TOKEN"));
    s.push_back(tokenRow("flyio", "Fly.io", Cloud, "fly", "FLY_API_TOKEN"));
    s.push_back(tokenRow("cloudflare", "Cloudflare", Cloud, "wrangler", "CLOUDFLARE_API_TOKEN"));
    s.push_back(tokenRow("netlify", "Netlify", Cloud, "netlify", "NETLIFY_AUTH_TOKEN"));
    s.push_back(tokenRow("vercel", "Vercel", Cloud, "vercel", "VERCEL_TOKEN"));
    s.push_back(tokenRow("render", "Render", Cloud, "render", "RENDER_API_KEY"));
    s.push_back(tokenRow("railway", "Railway", Cloud, "railway", "RAILWAY_TOKEN"));
    s.push_back(tokenRow("heroku", "Heroku", Cloud, "heroku", "HEROKU_API_KEY"));
    s.push_back(tokenRow("linode", "Linode", Cloud, "linode-cli", "LINODE_CLI_TOKEN"));
    s.push_back(tokenRow("vultr", "Vultr", Cloud, "vultr-cli", "VULTR_API_KEY"));
    s.push_back(row("scaleway", "Scaleway", Cloud, "",
                    {text("SCW_ACCESS_KEY", "Access key"), secret("SCW_SECRET_KEY", "Secret key")}));
    s.push_back(tokenRow("firebase", "Firebase", Cloud, "firebase", "FIREBASE_TOKEN"));
    s.push_back(tokenRow("expo", "Expo", Cloud, "eas", "EXPO_TOKEN"));
    s.push_back(tokenRow("portainer", "Portainer", Cloud, "", "PORTAINER_API_KEY"));
    s.push_back(tokenRow("tailscale", "Tailscale", Cloud, "", "TAILSCALE_API_KEY"));
    s.push_back(tokenRow("ngrok", "ngrok", Cloud, "ngrok", "NGROK_AUTHTOKEN"));
    // Databases and storage
    s.push_back(tokenRow("supabase", "Supabase", Data, "supabase", "SUPABASE_ACCESS_TOKEN"));
    s.push_back(tokenRow("neon", "Neon", Data, "neonctl", "NEON_API_KEY"));
    s.push_back(row("planetscale", "PlanetScale", Data, "pscale",
                    {text("PLANETSCALE_SERVICE_TOKEN_ID", "Service token ID"),
                     secret("PLANETSCALE_SERVICE_TOKEN", "Service token")}));
    s.push_back(row("mongodbatlas", "MongoDB Atlas", Data, "atlas",
                    {text("MONGODB_ATLAS_PUBLIC_API_KEY", "Public key"),
                     secret("MONGODB_ATLAS_PRIVATE_API_KEY", "Private key")}));
    s.push_back(row("upstash", "Upstash", Data, "upstash",
                    {text("UPSTASH_EMAIL", "E-mail"), secret("UPSTASH_API_KEY", "API key")}));
    s.push_back(tokenRow("turso", "Turso", Data, "", "TURSO_API_TOKEN"));
    s.push_back(tokenRow("rediscloud", "Redis Cloud", Data, "", "REDIS_CLOUD_API_KEY"));
    s.push_back(row("algolia", "Algolia", Data, "algolia",
                    {text("ALGOLIA_APPLICATION_ID", "Application ID"), secret("ALGOLIA_ADMIN_API_KEY", "API key")}));
    s.push_back(row("azurestorage", "Azure Storage", Data, "az",
                    {text("AZURE_STORAGE_ACCOUNT", "Storage account"), secret("AZURE_STORAGE_KEY", "Account key")}));
    s.push_back(row("backblazeb2", "Backblaze B2", Data, "b2",
                    {text("B2_APPLICATION_KEY_ID", "Application key ID"), secret("B2_APPLICATION_KEY", "Application key")}));
    s.push_back(tokenRow("googledrive", "Google Drive", Data, "rclone", "RCLONE_DRIVE_TOKEN"));
    s.push_back(tokenRow("onedrive", "OneDrive", Data, "rclone", "RCLONE_ONEDRIVE_TOKEN"));
    s.push_back(tokenRow("dropbox", "Dropbox", Data, "", "DROPBOX_ACCESS_TOKEN"));
    s.push_back(tokenRow("box", "Box", Data, "box", "BOX_DEVELOPER_TOKEN"));
    s.push_back(tokenRow("cloudinary", "Cloudinary", Data, "", "CLOUDINARY_URL"));
    // Developer tools
    s.push_back(tokenRow("appstoreconnect", "App Store Connect", Dev, "fastlane", "APP_STORE_CONNECT_API_KEY"));
    s.push_back(tokenRow("appledeveloper", "Apple Developer", Dev, "", "APPLE_DEVELOPER_TOKEN"));
    s.push_back(tokenRow("fastlanematch", "fastlane match", Dev, "", "MATCH_PASSWORD"));
    s.push_back(tokenRow("googleplay", "Google Play", Dev, "", "GOOGLE_PLAY_JSON_KEY"));
    s.push_back(tokenRow("dockerhub", "Docker Hub", Dev, "", "DOCKERHUB_TOKEN"));
    s.push_back(tokenRow("terraformcloud", "HCP Terraform", Dev, "terraform", "TF_TOKEN_app_terraform_io"));
    s.push_back(tokenRow("pulumi", "Pulumi", Dev, "pulumi", "PULUMI_ACCESS_TOKEN"));
    s.push_back(row("vault", "HashiCorp Vault", Dev, "vault", {url("VAULT_ADDR", "Address"), secret("VAULT_TOKEN", "Token")}));
    s.push_back(tokenRow("onepassword", "1Password", Dev, "op", "OP_SERVICE_ACCOUNT_TOKEN"));
    s.push_back(tokenRow("bitwarden", "Bitwarden", Dev, "", "BWS_ACCESS_TOKEN"));
    s.push_back(tokenRow("doppler", "Doppler", Dev, "doppler", "DOPPLER_TOKEN"));
    s.push_back(tokenRow("infisical", "Infisical", Dev, "infisical", "INFISICAL_TOKEN"));
    s.push_back(tokenRow("circleci", "CircleCI", Dev, "circleci", "CIRCLECI_CLI_TOKEN"));
    s.push_back(tokenRow("buildkite", "Buildkite", Dev, "bk", "BUILDKITE_API_TOKEN"));
    s.push_back(tokenRow("codecov", "Codecov", Dev, "codecovcli", "CODECOV_TOKEN"));
    s.push_back(tokenRow("snyk", "Snyk", Dev, "snyk", "SNYK_TOKEN"));
    s.push_back(tokenRow("sonarcloud", "SonarQube Cloud", Dev, "", "SONAR_TOKEN"));
    s.push_back(tokenRow("launchdarkly", "LaunchDarkly", Dev, "ldcli", "LD_ACCESS_TOKEN"));
    s.push_back(row("auth0", "Auth0", Dev, "auth0", {text("AUTH0_DOMAIN", "Domain"), secret("AUTH0_API_TOKEN", "Token")}));
    s.push_back(tokenRow("clerk", "Clerk", Dev, "clerk", "CLERK_SECRET_KEY"));
    s.push_back(row("okta", "Okta", Dev, "", {url("OKTA_ORG_URL", "Organisation address"), secret("OKTA_API_TOKEN", "Token")}));
    s.push_back(row("azuredevops", "Azure DevOps", Dev, "az",
                    {url("AZURE_DEVOPS_ORG_SERVICE_URL", "Organisation address"), secret("AZURE_DEVOPS_EXT_PAT", "Token")}));
    s.push_back(row("atlassian", "Atlassian", Work, "acli",
                    {text("ATLASSIAN_EMAIL", "E-mail"), secret("ATLASSIAN_API_TOKEN", "Token")}));
    s.push_back(tokenRow("unity", "Unity", Dev, "", "UNITY_SERVICE_ACCOUNT_SECRET"));
    s.push_back(tokenRow("n8n", "n8n", Other, "", "N8N_API_KEY"));
    s.push_back(tokenRow("make", "Make", Other, "", "MAKE_API_TOKEN"));
    s.push_back(tokenRow("zapier", "Zapier", Other, "", "ZAPIER_DEPLOY_KEY"));
    s.push_back(tokenRow("strapi", "Strapi", Dev, "", "STRAPI_API_TOKEN"));
    s.push_back(tokenRow("sanity", "Sanity", Dev, "", "SANITY_AUTH_TOKEN"));
    s.push_back(tokenRow("contentful", "Contentful", Dev, "", "CONTENTFUL_MANAGEMENT_TOKEN"));
    s.push_back(tokenRow("msgraph", "Microsoft Graph", Dev, "", "MSGRAPH_ACCESS_TOKEN"));
    s.push_back(tokenRow("powerplatform", "Power Platform", Dev, "", "POWER_PLATFORM_TOKEN"));
    // Analytics and monitoring
    s.push_back(tokenRow("posthog", "PostHog", Watch, "posthog-cli", "POSTHOG_CLI_TOKEN"));
    s.push_back(tokenRow("sentry", "Sentry", Watch, "sentry-cli", "SENTRY_AUTH_TOKEN"));
    s.push_back(row("datadog", "Datadog", Watch, "datadog-ci",
                    {secret("DATADOG_API_KEY", "API key"), secret("DATADOG_APP_KEY", "Application key")}));
    s.push_back(row("grafana", "Grafana", Watch, "grafanactl",
                    {url("GRAFANA_SERVER", "Server"), secret("GRAFANA_TOKEN", "Token")}));
    s.push_back(tokenRow("grafanacloud", "Grafana Cloud", Watch, "", "GRAFANA_CLOUD_ACCESS_POLICY_TOKEN"));
    s.push_back(tokenRow("newrelic", "New Relic", Watch, "newrelic", "NEW_RELIC_API_KEY"));
    s.push_back(tokenRow("axiom", "Axiom", Watch, "axiom", "AXIOM_TOKEN"));
    s.push_back(tokenRow("logrocket", "LogRocket", Watch, "logrocket", "LOGROCKET_API_KEY"));
    s.push_back(tokenRow("rollbar", "Rollbar", Watch, "rollbar-cli", "ROLLBAR_ACCESS_TOKEN"));
    s.push_back(tokenRow("bugsnag", "Bugsnag", Watch, "bugsnag-cli", "BUGSNAG_AUTH_TOKEN"));
    s.push_back(tokenRow("betterstack", "Better Stack", Watch, "", "BETTERSTACK_API_TOKEN"));
    s.push_back(tokenRow("pagerduty", "PagerDuty", Watch, "", "PAGERDUTY_API_TOKEN"));
    s.push_back(tokenRow("mixpanel", "Mixpanel", Watch, "", "MIXPANEL_SERVICE_ACCOUNT_SECRET"));
    s.push_back(tokenRow("plausible", "Plausible", Watch, "", "PLAUSIBLE_API_KEY"));
    s.push_back(tokenRow("googleanalytics", "Google Analytics", Watch, "", "GOOGLE_ANALYTICS_ACCESS_TOKEN"));
    // Payments and commerce
    s.push_back(tokenRow("stripe", "Stripe", Money, "stripe", "STRIPE_API_KEY"));
    s.push_back(tokenRow("revenuecat", "RevenueCat", Money, "revenuecat", "REVENUECAT_API_KEY"));
    s.push_back(row("chargebee", "Chargebee", Money, "chargebee",
                    {text("CHARGEBEE_SITE", "Site"), secret("CHARGEBEE_API_KEY", "API key")}));
    s.push_back(tokenRow("paddle", "Paddle", Money, "", "PADDLE_API_KEY"));
    s.push_back(tokenRow("lemonsqueezy", "Lemon Squeezy", Money, "", "LEMONSQUEEZY_API_KEY"));
    s.push_back(tokenRow("gumroad", "Gumroad", Money, "", "GUMROAD_ACCESS_TOKEN"));
    s.push_back(row("shopify", "Shopify", Money, "",
                    {text("SHOPIFY_STORE_DOMAIN", "Store domain"), secret("SHOPIFY_ACCESS_TOKEN", "Access token")}));
    s.push_back(tokenRow("bigcommerce", "BigCommerce", Money, "", "BIGCOMMERCE_ACCESS_TOKEN"));
    s.push_back(row("woocommerce", "WooCommerce", Money, "",
                    {text("WOOCOMMERCE_CONSUMER_KEY", "Consumer key"), secret("WOOCOMMERCE_CONSUMER_SECRET", "Consumer secret")}));
    s.push_back(tokenRow("godaddy", "GoDaddy", Money, "", "GODADDY_API_SECRET"));
    s.push_back(row("namecheap", "Namecheap", Money, "",
                    {text("NAMECHEAP_API_USER", "API user"), secret("NAMECHEAP_API_KEY", "API key")}));
    s.push_back(row("porkbun", "Porkbun", Money, "",
                    {text("PORKBUN_API_KEY", "API key"), secret("PORKBUN_SECRET_API_KEY", "Secret key")}));
    // Work and productivity
    s.push_back(tokenRow("notion", "Notion", Work, "ntn", "NOTION_API_KEY"));
    s.push_back(tokenRow("linear", "Linear", Work, "", "LINEAR_API_KEY"));
    s.push_back(tokenRow("asana", "Asana", Work, "", "ASANA_ACCESS_TOKEN"));
    s.push_back(tokenRow("clickup", "ClickUp", Work, "", "CLICKUP_API_TOKEN"));
    s.push_back(tokenRow("shortcut", "Shortcut", Work, "", "SHORTCUT_API_TOKEN"));
    s.push_back(tokenRow("todoist", "Todoist", Work, "td", "TODOIST_API_TOKEN"));
    s.push_back(tokenRow("airtable", "Airtable", Work, "", "AIRTABLE_API_KEY"));
    s.push_back(tokenRow("coda", "Coda", Work, "", "CODA_API_TOKEN"));
    s.push_back(tokenRow("miro", "Miro", Work, "", "MIRO_ACCESS_TOKEN"));
    s.push_back(tokenRow("figma", "Figma", Work, "", "FIGMA_TOKEN"));
    s.push_back(tokenRow("calendly", "Calendly", Work, "", "CALENDLY_API_TOKEN"));
    s.push_back(tokenRow("calcom", "Cal.com", Work, "", "CALCOM_API_KEY"));
    s.push_back(tokenRow("typeform", "Typeform", Work, "", "TYPEFORM_TOKEN"));
    s.push_back(tokenRow("zendesk", "Zendesk", Work, "", "ZENDESK_API_TOKEN"));
    s.push_back(tokenRow("intercom", "Intercom", Work, "", "INTERCOM_ACCESS_TOKEN"));
    s.push_back(tokenRow("hubspot", "HubSpot", Work, "", "HUBSPOT_ACCESS_TOKEN"));
    s.push_back(tokenRow("zoom", "Zoom", Work, "", "ZOOM_ACCESS_TOKEN"));
    s.push_back(tokenRow("googleworkspace", "Google Workspace", Work, "gws", "GOOGLE_WORKSPACE_CLI_TOKEN"));
    s.push_back(tokenRow("webflow", "Webflow", Work, "", "WEBFLOW_API_TOKEN"));
    s.push_back(tokenRow("wix", "Wix", Work, "", "WIX_API_KEY"));
    s.push_back(tokenRow("squarespace", "Squarespace", Work, "", "SQUARESPACE_API_KEY"));
    s.push_back(row("wordpress", "WordPress", Work, "",
                    {url("WORDPRESS_URL", "Site"), text("WORDPRESS_USERNAME", "Username"),
                     secret("WORDPRESS_APPLICATION_PASSWORD", "Application password")}));
    s.push_back(row("ghost", "Ghost", Work, "", {url("GHOST_API_URL", "Site"), secret("GHOST_ADMIN_API_KEY", "Admin API key")}));
    // Messaging and e-mail
    s.push_back(row("twilio", "Twilio", Mail, "twilio",
                    {text("TWILIO_ACCOUNT_SID", "Account SID"), secret("TWILIO_AUTH_TOKEN", "Auth token")}));
    s.push_back(tokenRow("resend", "Resend", Mail, "resend", "RESEND_API_KEY"));
    s.push_back(tokenRow("postmark", "Postmark", Mail, "postmark", "POSTMARK_SERVER_TOKEN"));
    s.push_back(tokenRow("customerio", "Customer.io", Mail, "cio", "CUSTOMERIO_API_KEY"));
    s.push_back(tokenRow("mailgun", "Mailgun", Mail, "", "MAILGUN_API_KEY"));
    s.push_back(tokenRow("mailchimp", "Mailchimp", Mail, "", "MAILCHIMP_API_KEY"));
    s.push_back(tokenRow("brevo", "Brevo", Mail, "", "BREVO_API_KEY"));
    s.push_back(tokenRow("kit", "Kit", Mail, "", "KIT_API_KEY"));
    s.push_back(tokenRow("discord", "Discord", Mail, "", "DISCORD_BOT_TOKEN"));
    s.push_back(tokenRow("telegram", "Telegram", Mail, "", "TELEGRAM_BOT_TOKEN"));
    s.push_back(tokenRow("whatsapp", "WhatsApp", Mail, "", "WHATSAPP_ACCESS_TOKEN"));
    // Social and media
    s.push_back(row("x", "X", Social, "", {secret("X_BEARER_TOKEN", "Bearer token")}));
    s.push_back(row("bluesky", "Bluesky", Social, "",
                    {text("BLUESKY_HANDLE", "Handle"), secret("BLUESKY_APP_PASSWORD", "App password")}));
    s.push_back(row("mastodon", "Mastodon", Social, "",
                    {url("MASTODON_INSTANCE", "Server"), secret("MASTODON_ACCESS_TOKEN", "Access token")}));
    s.push_back(tokenRow("reddit", "Reddit", Social, "", "REDDIT_CLIENT_SECRET"));
    s.push_back(tokenRow("meta", "Meta", Social, "", "META_ACCESS_TOKEN"));
    s.push_back(tokenRow("pinterest", "Pinterest", Social, "", "PINTEREST_ACCESS_TOKEN"));
    s.push_back(tokenRow("tiktok", "TikTok", Social, "", "TIKTOK_ACCESS_TOKEN"));
    s.push_back(tokenRow("youtube", "YouTube", Social, "", "YOUTUBE_API_KEY"));
    s.push_back(tokenRow("spotify", "Spotify", Social, "", "SPOTIFY_CLIENT_SECRET"));
    s.push_back(tokenRow("sketchfab", "Sketchfab", Social, "", "SKETCHFAB_API_TOKEN"));
    s.push_back(tokenRow("steam", "Steam", Social, "", "STEAM_API_KEY"));
    s.push_back(tokenRow("itchio", "itch.io", Social, "", "BUTLER_API_KEY"));
    // Package registries
    s.push_back(tokenRow("npm", "npm", Registry, "npm", "NPM_TOKEN"));
    s.push_back(row("pypi", "PyPI", Registry, "twine", {secret("TWINE_PASSWORD", "API token")}));

    table.tokenMarkers = {
        {"sk-ant-", "anthropic"}, {"sk-or-", "openrouter"}, {"sk-", "openai"},
        {"ghp_", "github"},       {"gho_", "github"},       {"ghu_", "github"},
        {"ghs_", "github"},       {"github_pat_", "github"}, {"glpat-", "gitlab"},
        {"hf_", "huggingface"},   {"npm_", "npm"},          {"re_", "resend"},
        {"AKIA", "aws"},          {"ASIA", "aws"},          {"AIza", "gemini"},
        {"sk_live_", "stripe"},   {"sk_test_", "stripe"},   {"rk_live_", "stripe"},
        {"rk_test_", "stripe"},   {"lin_api_", "linear"},   {"dp.", "doppler"},
        {"pypi-", "pypi"},        {"shpat_", "shopify"},    {"figd_", "figma"},
        {"ntn_", "notion"},
    };
    table.powerKeys = {
        {"github", "ghp_",
         "This is a classic personal access token, which reaches every repository you can. A fine-grained token "
         "limited to the repositories this account needs is safer."},
    };
    return table;
}

} // namespace

const CatalogTable& shippedCatalog()
{
    static const CatalogTable table = build();
    return table;
}

} // namespace ostrel::data
