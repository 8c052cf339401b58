// The catalogue of services' command-line programs, list by list. Release rows carry Linux
// asset patterns (x86_64, aarch64; taken from each project's release naming, not verified
// against every release) and no pin yet: a release is downloaded only when its row pins the
// tag and the asset's SHA-256, so these rows answer that there is no download. Desktop
// installer packages ("casks") have no Linux counterpart: azure-cli is installed with pip,
// the others have no download.

#include "OstrelAppCore/Accounts/CliTools.h"

namespace ostrel::core {

using CliTools::AssetPatterns;
using CliTools::Brew;
using CliTools::Npm;
using CliTools::Release;
using CliTools::Tool;
using CliTools::Venv;

namespace {

Tool brew(std::string service, std::string cli, std::string source)
{
    return Tool{std::move(service), std::move(cli), Brew{false}, std::move(source), {}, {}, {}, {}};
}

Tool cask(std::string service, std::string cli, std::string source)
{
    return Tool{std::move(service), std::move(cli), Brew{true}, std::move(source), {}, {}, {}, {}};
}

Tool npm(std::string service, std::string cli, std::string source)
{
    return Tool{std::move(service), std::move(cli), Npm{}, std::move(source), {}, {}, {}, {}};
}

Tool venv(std::string service, std::string cli, std::string source, std::vector<std::string> alt = {})
{
    return Tool{std::move(service), std::move(cli), Venv{}, std::move(source), {}, {}, std::move(alt), {}};
}

Tool release(std::string service, std::string cli, std::string source, std::string x86, std::string arm,
             std::optional<std::string> exe = std::nullopt)
{
    return Tool{std::move(service), std::move(cli), Release{}, std::move(source), AssetPatterns{std::move(x86), std::move(arm)},
                std::move(exe), {}, {}};
}

} // namespace

const std::vector<Tool>& CliToolList::core()
{
    static const std::vector<Tool> list = {
        release("digitalocean", "doctl", "digitalocean/doctl", R"(^doctl-.*-linux-amd64\.tar\.gz$)", R"(^doctl-.*-linux-arm64\.tar\.gz$)"),
        release("hetzner", "hcloud", "hetznercloud/cli", R"(^hcloud-linux-amd64\.tar\.gz$)", R"(^hcloud-linux-arm64\.tar\.gz$)"),
        release("flyio", "fly", "superfly/flyctl", R"(^flyctl_.*_Linux_x86_64\.tar\.gz$)", R"(^flyctl_.*_Linux_arm64\.tar\.gz$)", "flyctl"),
        release("supabase", "supabase", "supabase/cli", R"(^supabase_linux_amd64\.tar\.gz$)", R"(^supabase_linux_arm64\.tar\.gz$)"),
        npm("cloudflare", "wrangler", "wrangler"),
        npm("netlify", "netlify", "netlify-cli"),
        npm("vercel", "vercel", "vercel"),
        npm("expo", "eas", "eas-cli"),
        npm("resend", "resend", "resend-cli"),
        venv("huggingface", "hf", "huggingface_hub[cli]", {"huggingface-cli"}),
        brew("appstoreconnect", "fastlane", "fastlane"),
        brew("aws", "aws", "awscli"),
        cask("gcloud", "gcloud", "google-cloud-sdk"),
    };
    return list;
}

const std::vector<Tool>& CliToolList::work()
{
    static const std::vector<Tool> list = {
        brew("atlassian", "acli", "atlassian/acli/acli"), npm("notion", "ntn", "ntn"),
        brew("googledrive", "rclone", "rclone"),          brew("onedrive", "rclone", "rclone"),
        npm("todoist", "td", "@doist/todoist-cli"),       npm("box", "box", "@box/cli"),
        npm("googleworkspace", "gws", "@googleworkspace/cli"),
    };
    return list;
}

const std::vector<Tool>& CliToolList::analytics()
{
    static const std::vector<Tool> list = {
        npm("posthog", "posthog-cli", "@posthog/cli"),
        npm("sentry", "sentry-cli", "@sentry/cli"),
        npm("datadog", "datadog-ci", "@datadog/datadog-ci"),
        release("grafana", "grafanactl", "grafana/grafanactl", R"(^grafanactl_Linux_x86_64\.tar\.gz$)", R"(^grafanactl_Linux_arm64\.tar\.gz$)"),
        release("newrelic", "newrelic", "newrelic/newrelic-cli", R"(^newrelic-cli_.*_Linux_x86_64\.tar\.gz$)", R"(^newrelic-cli_.*_Linux_arm64\.tar\.gz$)"),
        release("axiom", "axiom", "axiomhq/cli", R"(^axiom_.*_linux_amd64\.tar\.gz$)", R"(^axiom_.*_linux_arm64\.tar\.gz$)"),
        npm("logrocket", "logrocket", "logrocket-cli"),
        npm("rollbar", "rollbar-cli", "rollbar-cli"),
        npm("bugsnag", "bugsnag-cli", "@bugsnag/cli"),
        release("stripe", "stripe", "stripe/stripe-cli", R"(^stripe_.*_linux_x86_64\.tar\.gz$)", R"(^stripe_.*_linux_arm64\.tar\.gz$)"),
        npm("revenuecat", "revenuecat", "@revenuecat/cli"),
        npm("chargebee", "chargebee", "@chargebee/cli"),
    };
    return list;
}

const std::vector<Tool>& CliToolList::ai()
{
    static const std::vector<Tool> list = {
        release("anthropic", "ant", "anthropics/anthropic-cli", R"(^ant_.*_linux_amd64\.zip$)", R"(^ant_.*_linux_arm64\.zip$)"),
        npm("gemini", "gemini", "@google/gemini-cli"),
        venv("together", "together", "together"),
    };
    return list;
}

const std::vector<Tool>& CliToolList::dataInfra()
{
    static const std::vector<Tool> list = {
        npm("neon", "neonctl", "neonctl"),
        release("planetscale", "pscale", "planetscale/cli", R"(^pscale_.*_linux_amd64\.tar\.gz$)", R"(^pscale_.*_linux_arm64\.tar\.gz$)"),
        release("mongodbatlas", "atlas", "mongodb/mongodb-atlas-cli", R"(^mongodb-atlas-cli_.*_linux_x86_64\.tar\.gz$)", R"(^mongodb-atlas-cli_.*_linux_arm64\.tar\.gz$)"),
        npm("upstash", "upstash", "@upstash/cli"),
        release("pinecone", "pc", "pinecone-io/cli", R"(^pc_Linux_x86_64\.tar\.gz$)", R"(^pc_Linux_arm64\.tar\.gz$)"),
        release("algolia", "algolia", "algolia/cli", R"(^algolia_.*_linux_amd64\.tar\.gz$)", R"(^algolia_.*_linux_arm64\.tar\.gz$)"),
        npm("firebase", "firebase", "firebase-tools"),
        npm("railway", "railway", "@railway/cli"),
        release("render", "render", "render-oss/cli", R"(^cli_.*_linux_amd64\.zip$)", R"(^cli_.*_linux_arm64\.zip$)", "cli_v*"),
        npm("heroku", "heroku", "heroku"),
        venv("modal", "modal", "modal"),
        venv("azure", "az", "azure-cli"),
        venv("azurestorage", "az", "azure-cli"),
        venv("azuredevops", "az", "azure-cli"),
        venv("azureopenai", "az", "azure-cli"),
        venv("linode", "linode-cli", "linode-cli"),
        release("vultr", "vultr-cli", "vultr/vultr-cli", R"(^vultr-cli_.*_linux_amd64\.tar\.gz$)", R"(^vultr-cli_.*_linux_arm64\.tar\.gz$)"),
        venv("backblazeb2", "b2", "b2"),
    };
    return list;
}

const std::vector<Tool>& CliToolList::devOps()
{
    static const std::vector<Tool> list = {
        cask("ngrok", "ngrok", "ngrok"),
        cask("onepassword", "op", "1password-cli"),
        release("doppler", "doppler", "DopplerHQ/cli", R"(^doppler_.*_linux_amd64\.tar\.gz$)", R"(^doppler_.*_linux_arm64\.tar\.gz$)"),
        npm("infisical", "infisical", "@infisical/cli"),
        brew("vault", "vault", "hashicorp/tap/vault"),
        brew("terraformcloud", "terraform", "hashicorp/tap/terraform"),
        brew("pulumi", "pulumi", "pulumi"),
        brew("npm", "npm", "node"),
        venv("pypi", "twine", "twine"),
        npm("snyk", "snyk", "snyk"),
        release("circleci", "circleci", "CircleCI-Public/circleci-cli", R"(^circleci-cli_.*_linux_amd64\.tar\.gz$)", R"(^circleci-cli_.*_linux_arm64\.tar\.gz$)"),
        release("buildkite", "bk", "buildkite/cli", R"(^bk_.*_linux_amd64\.tar\.gz$)", R"(^bk_.*_linux_arm64\.tar\.gz$)"),
        venv("codecov", "codecovcli", "codecov-cli"),
        release("launchdarkly", "ldcli", "launchdarkly/ldcli", R"(^ldcli_.*_linux_amd64\.tar\.gz$)", R"(^ldcli_.*_linux_arm64\.tar\.gz$)"),
        release("auth0", "auth0", "auth0/auth0-cli", R"(^auth0-cli_.*_Linux_x86_64\.tar\.gz$)", R"(^auth0-cli_.*_Linux_arm64\.tar\.gz$)"),
        npm("clerk", "clerk", "clerk"),
    };
    return list;
}

const std::vector<Tool>& CliToolList::messaging()
{
    static const std::vector<Tool> list = {
        npm("twilio", "twilio", "twilio-cli"),
        npm("postmark", "postmark", "postmark-cli"),
        npm("customerio", "cio", "@customerio/cli"),
    };
    return list;
}

const std::vector<Tool>& CliToolList::all()
{
    static const std::vector<Tool> list = [] {
        std::vector<Tool> rows;
        for (const auto* part : {&core(), &work(), &analytics(), &ai(), &dataInfra(), &devOps(), &messaging()})
            rows.insert(rows.end(), part->begin(), part->end());
        return rows;
    }();
    return list;
}

} // namespace ostrel::core
