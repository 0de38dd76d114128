#pragma once
// Every entry record of the signed manifest.
#include <veltranquist_models/bridge/manifest/entries/agent.hpp>
#include <veltranquist_models/bridge/manifest/entries/artifact.hpp>
#include <veltranquist_models/bridge/manifest/entries/hook.hpp>
#include <veltranquist_models/bridge/manifest/entries/plugin.hpp>
#include <veltranquist_models/bridge/manifest/entries/publication.hpp>
#include <veltranquist_models/bridge/manifest/entries/rule.hpp>
#include <veltranquist_models/bridge/manifest/entries/skill.hpp>
