#include "Ostrel/Assistant/ModelDialog.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/DialogKeys.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/AiService/AssistantSupport.h"
#include "OstrelAI/Tools/AiTool.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Text.h"

#include <cmath>
#include <tuple>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <thread>

namespace ostrel::app {

using views::q;

namespace {

std::string trimLineBreaks(const std::string& text)
{
    size_t start = 0, end = text.size();
    const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
    while (start < end && isBreak(text[start]))
        ++start;
    while (end > start && isBreak(text[end - 1]))
        --end;
    return text.substr(start, end - start);
}

std::string trimSpacesAndTabs(const std::string& text)
{
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return {};
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

QLabel* muted(const QString& content, double size, QWidget* parent)
{
    return plainLabel(content, size, ThemeRole::Muted, parent);
}

} // namespace

ModelDialog::ModelDialog(std::weak_ptr<AppState> app, std::shared_ptr<ModelsModel> model, ai::ProviderDescriptor desc,
                         ai::ProviderEntryPtr entry, QWidget* parent)
    : QWidget(parent), m_app(std::move(app)), m_models(std::move(model)), m_desc(std::move(desc)), m_entry(std::move(entry))
{
    setObjectName(QStringLiteral("modelDialog"));
    // The start values, filled once: a saved secret is never put into its field.
    for (const auto& field : m_desc.fields)
        if (!field.secret)
            values[field.name] = m_entry ? m_entry->field(field.name) : std::string();
    modelName = m_entry ? m_entry->model : (m_desc.models.empty() ? std::string() : m_desc.models.front());
    offered = m_desc.models;
    address = m_entry ? m_entry->baseUrl : std::string();
    label = m_entry ? m_entry->label : std::string();
    if (m_entry && m_entry->priceIn)
        priceIn = shortestDecimal(*m_entry->priceIn);
    if (m_entry && m_entry->priceOut)
        priceOut = shortestDecimal(*m_entry->priceOut);
    more = m_entry ? true : m_desc.baseRequired;

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (m_desc.note && !m_desc.note->empty())
        column->addWidget(muted(q(*m_desc.note), 12.5, content));
    for (const auto& field : m_desc.fields) {
        QWidget* control = nullptr;
        std::string caption = field.label;
        const std::string name = field.name;
        if (field.secret) {
            auto* secret = new SecretField(q(field.label));
            secret->onTextChanged([this, name](const QString& typed) { values[name] = typed.toStdString(); });
            control = secret;
            if (m_entry && !m_entry->field(field.name).empty())
                caption += "  (saved: type a new one to replace it)";
        } else {
            auto* plain = new PlainField(q(field.label));
            plain->setText(q(values[field.name]));
            plain->onTextChanged([this, name](const QString& typed) { values[name] = typed.toStdString(); });
            control = plain;
            if (!field.placeholder.empty())
                caption += "  (" + field.placeholder + ")";
        }
        auto* row = new Labeled(q(caption), control, content);
        m_captions[field.name] = row->caption();
        m_inputs[field.name] = control;
        column->addWidget(row);
    }

    auto* modelRow = new QHBoxLayout;
    modelRow->setSpacing(8);
    m_model = new PlainField(q(m_desc.modelLabel));
    m_model->setText(q(modelName));
    m_model->onTextChanged([this](const QString& typed) { modelName = typed.toStdString(); });
    modelRow->addWidget(m_model, 1);
    m_menu = new MenuBox(content);
    m_menu->setFixedWidth(150);
    m_menu->setPlaceholderText("Choose a model");
    connect(m_menu, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && static_cast<size_t>(index) < offered.size()) {
            modelName = offered[static_cast<size_t>(index)];
            m_model->setText(q(modelName));
        }
    });
    modelRow->addWidget(m_menu);
    if (m_desc.canDiscover()) {
        m_load = new StyledButton("Load models", CompactQuietStyle(Danger::No), content);
        m_load->setToolTip("Asks the provider which models this key can use");
        connect(m_load, &QPushButton::clicked, this, [this] { loadModels(); });
        modelRow->addWidget(m_load);
    }
    column->addLayout(modelRow);
    refreshMenu();

    m_moreButton = new QPushButton(content);
    m_moreButton->setFlat(true);
    m_moreButton->setCursor(Qt::PointingHandCursor);
    Theme::follow(*m_moreButton, [button = m_moreButton] {
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; color: %1; text-align: left; }")
                                  .arg(Theme::accent().name()));
    });
    connect(m_moreButton, &QPushButton::clicked, this, [this] { setMore(!more); });
    column->addWidget(m_moreButton, 0, Qt::AlignLeft);

    m_moreSection = new QWidget(content);
    auto* moreColumn = new QVBoxLayout(m_moreSection);
    moreColumn->setContentsMargins(0, 0, 0, 0);
    moreColumn->setSpacing(10);
    auto* name = new PlainField("Display name");
    name->setText(q(label));
    name->onTextChanged([this](const QString& typed) { label = typed.toStdString(); });
    moreColumn->addWidget(new Labeled("Display name (optional)", name, m_moreSection));
    if (m_desc.hasBaseUrl()) {
        m_address = new PlainField("Address");
        m_address->setText(q(address));
        m_address->onTextChanged([this](const QString& typed) { address = typed.toStdString(); });
        moreColumn->addWidget(new Labeled(m_desc.baseRequired ? "Address (required), for example http://localhost:11434/v1"
                                                              : "Address (leave empty for the provider's own)",
                                          m_address, m_moreSection));
    }
    auto* prices = new QHBoxLayout;
    prices->setSpacing(12);
    auto* in = new PlainField("Price in");
    in->setText(q(priceIn));
    in->onTextChanged([this](const QString& typed) { priceIn = typed.toStdString(); });
    auto* out = new PlainField("Price out");
    out->setText(q(priceOut));
    out->onTextChanged([this](const QString& typed) { priceOut = typed.toStdString(); });
    prices->addWidget(new Labeled("Price in, USD per million tokens", in, m_moreSection));
    prices->addWidget(new Labeled("Price out, USD per million tokens", out, m_moreSection));
    moreColumn->addLayout(prices);
    column->addWidget(m_moreSection);

    auto* cancelButton = new StyledButton("Cancel", CompactQuietStyle(Danger::No));
    cancelButton->setObjectName(QStringLiteral("cancel"));
    connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
    auto* saveButton = new StyledButton("Save and test", CompactPrimaryStyle());
    saveButton->setObjectName(QStringLiteral("save"));
    saveButton->setDefault(true);
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    m_frame = new DialogFrame(q(std::string(m_entry ? "Edit " : "Add ") + m_desc.label), 540, "", false, content,
                              {cancelButton, saveButton}, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);
    setMore(more);
    // Return stays the default button's; Escape asks first over edits.
    const auto edits = [this] { return std::tie(values, modelName, address, label, priceIn, priceOut); };
    DialogKeys::install(*this, {{}, [this] { cancel(); },
                                [edits, opened = std::make_tuple(values, modelName, address, label, priceIn, priceOut)] {
                                    return edits() != opened;
                                }});
}

QLabel* ModelDialog::caption(const std::string& field) const
{
    const auto found = m_captions.find(field);
    return found == m_captions.end() ? nullptr : found->second;
}

QWidget* ModelDialog::input(const std::string& field) const
{
    const auto found = m_inputs.find(field);
    return found == m_inputs.end() ? nullptr : found->second;
}

void ModelDialog::setMore(bool open)
{
    more = open;
    m_moreSection->setVisible(more);
    m_moreButton->setText(more ? "Fewer options" : "More options");
}

void ModelDialog::refreshMenu()
{
    m_menu->clear();
    for (const auto& name : offered)
        m_menu->addItem(q(name));
    m_menu->setCurrentIndex(-1);
    m_menu->setEnabled(!offered.empty());
}

void ModelDialog::refreshStatus()
{
    m_frame->setStatus(q(status), statusIsError);
    if (m_load) {
        m_load->setText(loading ? QString::fromUtf8("Loading\u2026") : QStringLiteral("Load models"));
        m_load->setEnabled(!loading);
    }
}

std::string ModelDialog::trimmedValue(const ai::ProviderField& field) const
{
    const auto found = values.find(field.name);
    const std::string typed = found == values.end() ? std::string() : found->second;
    return field.secret ? trimLineBreaks(typed) : platform::Text::trimWhitespaceAndNewlines(typed);
}

std::map<std::string, std::string> ModelDialog::discoveryFields() const
{
    std::map<std::string, std::string> out;
    if (m_entry) {
        bool samePlace = !m_desc.hasBaseUrl() || trimSpacesAndTabs(address) == m_entry->baseUrl;
        for (const auto& field : m_desc.fields)
            if (!field.secret && trimmedValue(field) != m_entry->field(field.name))
                samePlace = false;
        out = m_entry->fields;
        if (!samePlace)
            for (const auto& field : m_desc.fields)
                if (field.secret)
                    out.erase(field.name);
    }
    for (const auto& field : m_desc.fields)
        if (const std::string value = trimmedValue(field); !value.empty())
            out[field.name] = value;
    return out;
}

void ModelDialog::loadModels()
{
    status = "Asking the provider for its models\u2026";
    statusIsError = false;
    loading = true;
    refreshStatus();
    ai::ProviderEntry probe;
    probe.kind = m_desc.kind;
    probe.fields = discoveryFields();
    probe.baseUrl = trimSpacesAndTabs(address);
    probe.enabled = true;
    // The provider answers over the network: the request runs on a worker.
    std::thread([client = m_models->ai->client(), probe, alive = std::weak_ptr<bool>(m_alive), this] {
        std::optional<std::vector<std::string>> names;
        std::string error;
        try {
            names = client->discover(probe, {});
        } catch (const std::exception& failure) {
            error = ai::AiTools::describe(failure);
        }
        platform::MainQueue::post([alive, this, names, error] {
            if (alive.expired())
                return;
            loading = false;
            if (names) {
                offered = *names;
                status = std::to_string(names->size()) + " models found. Pick one from the list.";
                statusIsError = false;
                refreshMenu();
            } else {
                status = error;
                statusIsError = true;
            }
            refreshStatus();
        });
    }).detach();
}

std::optional<ai::ProviderForm> ModelDialog::form()
{
    const auto refuse = [this](std::string text) {
        status = std::move(text);
        statusIsError = true;
        refreshStatus();
        return std::nullopt;
    };
    for (const auto& field : m_desc.fields)
        if (field.required && trimmedValue(field).empty() && !(m_entry && !m_entry->field(field.name).empty()))
            return refuse(field.label + " is needed.");
    if (m_desc.baseRequired && trimSpacesAndTabs(address).empty()) {
        setMore(true);
        return refuse("Enter the address of the model server.");
    }
    if (trimSpacesAndTabs(modelName).empty())
        return refuse("Choose or type a model.");
    ai::ProviderForm out;
    if (m_entry)
        out.id = m_entry->id;
    out.kind = m_desc.kind;
    for (const auto& field : m_desc.fields)
        out.fields[field.name] = trimmedValue(field);
    out.model = trimSpacesAndTabs(modelName);
    out.label = trimSpacesAndTabs(label);
    out.baseUrl = trimSpacesAndTabs(address);
    out.priceIn = ai::ProviderEntries::parsePrice(priceIn);
    out.priceOut = ai::ProviderEntries::parsePrice(priceOut);
    out.enabled = m_entry ? m_entry->enabled : true;
    return out;
}

void ModelDialog::save()
{
    const auto filled = form();
    if (!filled)
        return;
    // Closing may delete this dialog: what it hands on is taken first.
    const auto models = m_models;
    cancel();
    models->saveAndTest(*filled);
}

void ModelDialog::cancel()
{
    if (const auto app = m_app.lock())
        app->sheet.set(std::nullopt);
}

} // namespace ostrel::app
