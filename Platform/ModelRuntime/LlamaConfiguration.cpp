#include "Platform/ModelRuntime/LlamaConfiguration.h"

#include "Platform/ModelRuntime/ConfigurationChecks.h"

#include <QJsonArray>

namespace ModelRuntime {

LlamaConfiguration LlamaConfiguration::read(const JsonSection& section)
{
    LlamaConfiguration config;
    config.hiddenSize = section.integer(QStringLiteral("hidden_size"));
    config.layers = section.integer(QStringLiteral("num_hidden_layers"));
    config.heads = section.integer(QStringLiteral("num_attention_heads"));
    config.kvHeads = section.integer(QStringLiteral("num_key_value_heads"), config.heads);
    config.intermediateSize = section.integer(QStringLiteral("intermediate_size"));
    config.vocabularySize = section.integer(QStringLiteral("vocab_size"));
    requirePositive(section, QStringLiteral("hidden_size"), config.hiddenSize);
    requirePositive(section, QStringLiteral("num_hidden_layers"), config.layers, 1024);
    requirePositive(section, QStringLiteral("num_attention_heads"), config.heads, 1024);
    requirePositive(section, QStringLiteral("num_key_value_heads"), config.kvHeads, 1024);
    requirePositive(section, QStringLiteral("intermediate_size"), config.intermediateSize);
    requirePositive(section, QStringLiteral("vocab_size"), config.vocabularySize, 1 << 24);
    config.headDimension = section.integer(QStringLiteral("head_dim"), config.hiddenSize / config.heads);
    requirePositive(section, QStringLiteral("head_dim"), config.headDimension, 4096);
    if (config.heads % config.kvHeads != 0)
        throw section.invalid(QStringLiteral("num_key_value_heads"), QStringLiteral("does not divide the attention heads"));
    if (config.headDimension % 2 != 0)
        throw section.invalid(QStringLiteral("head_dim"), QStringLiteral("is odd"));
    config.rmsNormEps = float(section.number(QStringLiteral("rms_norm_eps"), 1e-5));
    config.ropeTheta = section.number(QStringLiteral("rope_theta"), 10000.0);
    config.tieWordEmbeddings = section.boolean(QStringLiteral("tie_word_embeddings"), false);
    if (section.contains(QStringLiteral("rope_scaling")))
        throw section.invalid(QStringLiteral("rope_scaling"), QStringLiteral("is not supported"));
    const QJsonValue eos = section.object().value(QLatin1String("eos_token_id"));
    if (eos.isDouble())
        config.eosTokenIds.push_back(eos.toInt());
    for (const QJsonValue& id : eos.toArray())
        config.eosTokenIds.push_back(id.toInt());
    return config;
}

}  // namespace ModelRuntime
