#pragma once

#include <QComboBox>
#include <QList>
#include <QSignalBlocker>

#include <functional>

// A picker over the cases of one enumeration: one row per case, labelled by `label`, showing
// the case equal to the bound value and assigning the picked case through `assign`.
namespace SettingsPicker {

template <typename Value>
QComboBox* make(const QList<Value>& cases, std::function<QString(Value)> label, std::function<void(Value)> assign,
                int width, QWidget* parent)
{
    auto* picker = new QComboBox(parent);
    picker->setFixedWidth(width);
    for (const Value& value : cases)
        picker->addItem(label(value));
    QObject::connect(picker, &QComboBox::activated, picker, [cases, assign](int index) {
        if (index >= 0 && index < cases.size())
            assign(cases.at(index));
    });
    return picker;
}

template <typename Value>
void show(QComboBox* picker, const QList<Value>& cases, const Value& current)
{
    const QSignalBlocker quiet(picker);
    picker->setCurrentIndex(int(cases.indexOf(current)));
}

}  // namespace SettingsPicker
